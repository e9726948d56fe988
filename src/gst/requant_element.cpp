// The GStreamer element mpeg2requant: a base transform that feeds each
// buffer to the requantizer as the DirectShow filter feeds it a media
// sample. Each input buffer gives one output buffer as large as itself,
// with its times and flags; output that did not fit leads the next buffer,
// or follows at once in further buffers without times when too much waits;
// the end of stream drains the requantizer, and a flush starts it afresh.
#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>

#include <algorithm>
#include <cmath>

#include "mpeg2requant/requantizer.h"

#define GST_TYPE_MPEG2_REQUANT (gst_mpeg2_requant_get_type())
G_DECLARE_FINAL_TYPE(GstMpeg2Requant, gst_mpeg2_requant, GST, MPEG2_REQUANT, GstBaseTransform)

struct _GstMpeg2Requant {
    GstBaseTransform parent;
    // Used by the streaming thread; its setRatio also by the thread that
    // sets `ratio`, under the object lock.
    mpeg2requant::Requantizer* requantizer;
    // Output buffers the streaming thread has yet to push, in stream order.
    GQueue unpushed;
    gsize largestInputSize;  // the room of the buffers the end of stream drains into
    // Settings and the statistics copied from the requantizer, under the object lock.
    double ratio;
    guint64 bitrate;
    gint pictures;
    double frameRate;
};

G_DEFINE_TYPE(GstMpeg2Requant, gst_mpeg2_requant, GST_TYPE_BASE_TRANSFORM)

namespace {

enum { PROP_0, PROP_RATIO, PROP_BITRATE, PROP_PICTURES, PROP_FRAME_RATE };

constexpr double kDefaultRatio = 1.0;

#define REQUANT_CAPS "video/mpeg, mpegversion=(int)2, systemstream=(boolean)false"
GstStaticPadTemplate sinkTemplate = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                                                            GST_STATIC_CAPS(REQUANT_CAPS));
GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                                                           GST_STATIC_CAPS(REQUANT_CAPS));

GstMpeg2Requant* self(gpointer object) {
    return GST_MPEG2_REQUANT(object);
}

// The requantizer takes the ratio times 100, as the filter's setting gives it.
uint32_t ratioPercent(double ratio) {
    return uint32_t(std::lround(ratio * 100.0));
}

void copyStatistics(GstMpeg2Requant* r) {
    const mpeg2requant::Stats stats = r->requantizer->stats();
    GST_OBJECT_LOCK(r);
    r->pictures = gint(std::min<int64_t>(stats.pictures, G_MAXINT));
    r->frameRate = stats.displayedFrameRate;
    GST_OBJECT_UNLOCK(r);
}

void dropUnpushed(GstMpeg2Requant* r) {
    while (gpointer buffer = g_queue_pop_head(&r->unpushed)) gst_buffer_unref(GST_BUFFER(buffer));
}

// A fresh stream with the settings, as the filter's streaming starts. The
// size mode is chosen here, before the first sample.
void restart(GstMpeg2Requant* r) {
    dropUnpushed(r);
    r->largestInputSize = 0;
    mpeg2requant::Settings settings;
    GST_OBJECT_LOCK(r);
    settings.ratioPercent = ratioPercent(r->ratio);
    settings.size.bitsPerSecond = double(r->bitrate);
    // Under the lock, so that a ratio set meanwhile is not overwritten.
    r->requantizer->reset(settings);
    GST_OBJECT_UNLOCK(r);
    copyStatistics(r);
}

// The requantizer's output buffers: the input buffer's own, mapped by
// transform, then further ones of `room` bytes without times or flags,
// queued for the streaming thread to push; further buffers left empty are
// dropped.
class ElementOutput final : public mpeg2requant::OutputBuffers {
public:
    ElementOutput(GstMpeg2Requant* r, mpeg2requant::Buffer own, gsize room) : m_r(r), m_own(own), m_room(room) {}
    ~ElementOutput() override {
        if (m_further) {
            gst_buffer_unmap(m_further, &m_map);
            gst_buffer_unref(m_further);
        }
    }
    ElementOutput(const ElementOutput&) = delete;
    ElementOutput& operator=(const ElementOutput&) = delete;

    mpeg2requant::Buffer acquire(mpeg2requant::OutputPurpose purpose, uint32_t) override {
        if (purpose == mpeg2requant::OutputPurpose::sample) return m_own;
        if (m_room == 0) return {};
        m_further = gst_buffer_new_allocate(nullptr, m_room, nullptr);
        if (m_further && gst_buffer_map(m_further, &m_map, GST_MAP_WRITE)) return {m_map.data, uint32_t(m_map.size)};
        if (m_further) gst_buffer_unref(m_further);
        m_further = nullptr;
        return {};
    }

    bool deliver(uint32_t count) override {
        if (!m_further) {  // the buffer's own was the last lent
            m_ownCount = count;
            return true;
        }
        gst_buffer_unmap(m_further, &m_map);
        if (count > 0) {
            gst_buffer_set_size(m_further, count);
            g_queue_push_tail(&m_r->unpushed, m_further);
        } else {
            gst_buffer_unref(m_further);
        }
        m_further = nullptr;
        return true;
    }

    uint32_t ownCount() const { return m_ownCount; }

private:
    GstMpeg2Requant* const m_r;
    const mpeg2requant::Buffer m_own;
    const gsize m_room;
    GstBuffer* m_further = nullptr;
    GstMapInfo m_map{};
    uint32_t m_ownCount = 0;
};

// Pushes the queued buffers in order; after a refused one the rest go too.
void pushUnpushed(GstMpeg2Requant* r) {
    while (gpointer buffer = g_queue_pop_head(&r->unpushed)) {
        if (gst_pad_push(GST_BASE_TRANSFORM_SRC_PAD(r), GST_BUFFER(buffer)) != GST_FLOW_OK) {
            dropUnpushed(r);
            return;
        }
    }
}

// The end of stream: whatever the requantizer still holds goes downstream
// in buffers as large as the largest input buffer, ahead of the event.
void endOfStream(GstMpeg2Requant* r) {
    ElementOutput buffers(r, {}, r->largestInputSize);
    r->requantizer->finish(buffers);
    copyStatistics(r);
    pushUnpushed(r);
}

void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
    GstMpeg2Requant* r = self(object);
    GST_OBJECT_LOCK(r);
    switch (id) {
        case PROP_RATIO:
            r->ratio = g_value_get_double(value);
            // The streaming thread picks it up at its next buffer.
            r->requantizer->setRatio(ratioPercent(r->ratio));
            break;
        case PROP_BITRATE:
            r->bitrate = g_value_get_uint64(value);
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
    }
    GST_OBJECT_UNLOCK(r);
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* spec) {
    GstMpeg2Requant* r = self(object);
    GST_OBJECT_LOCK(r);
    switch (id) {
        case PROP_RATIO:
            g_value_set_double(value, r->ratio);
            break;
        case PROP_BITRATE:
            g_value_set_uint64(value, r->bitrate);
            break;
        case PROP_PICTURES:
            g_value_set_int(value, r->pictures);
            break;
        case PROP_FRAME_RATE:
            g_value_set_double(value, r->frameRate);
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
    }
    GST_OBJECT_UNLOCK(r);
}

void finalize(GObject* object) {
    dropUnpushed(self(object));
    delete self(object)->requantizer;
    G_OBJECT_CLASS(gst_mpeg2_requant_parent_class)->finalize(object);
}

gboolean start(GstBaseTransform* trans) {
    restart(self(trans));
    return TRUE;
}

gboolean stop(GstBaseTransform* trans) {
    dropUnpushed(self(trans));
    self(trans)->requantizer->release();
    return TRUE;
}

// As the filter's output sample: as large as the input, with its times and flags.
GstFlowReturn prepareOutputBuffer(GstBaseTransform* trans, GstBuffer* input, GstBuffer** output) {
    *output = gst_buffer_new_allocate(nullptr, gst_buffer_get_size(input), nullptr);
    if (!*output) return GST_FLOW_ERROR;
    if (!GST_BASE_TRANSFORM_GET_CLASS(trans)->copy_metadata(trans, input, *output)) {
        gst_buffer_unref(*output);
        *output = nullptr;
        return GST_FLOW_ERROR;
    }
    return GST_FLOW_OK;
}

// Feeds the input buffer: its own output goes into `output`, further
// buffers are queued behind it.
GstFlowReturn transform(GstBaseTransform* trans, GstBuffer* input, GstBuffer* output) {
    GstMpeg2Requant* r = self(trans);
    GstMapInfo in, out;
    if (!gst_buffer_map(input, &in, GST_MAP_READ)) return GST_FLOW_ERROR;
    if (!gst_buffer_map(output, &out, GST_MAP_WRITE)) {
        gst_buffer_unmap(input, &in);
        return GST_FLOW_ERROR;
    }
    r->largestInputSize = std::max(r->largestInputSize, in.size);
    ElementOutput buffers(r, {out.data, uint32_t(out.size)}, in.size);
    const mpeg2requant::Result result = r->requantizer->feed(in.data, in.size, buffers);
    gst_buffer_unmap(output, &out);
    gst_buffer_unmap(input, &in);
    gst_buffer_set_size(output, buffers.ownCount());
    copyStatistics(r);
    switch (result) {
        case mpeg2requant::Result::done:
            return GST_FLOW_OK;
        case mpeg2requant::Result::outputLost:
            GST_ELEMENT_WARNING(r, STREAM, FAILED, ("output lost"),
                                ("%" G_GUINT64_FORMAT " bytes of output found no room so far",
                                 r->requantizer->stats().outputLost));
            return GST_FLOW_OK;
        case mpeg2requant::Result::noMemory:
            GST_ELEMENT_ERROR(r, RESOURCE, FAILED, ("out of memory"), ("the requantizer has no working memory"));
            return GST_FLOW_ERROR;
        case mpeg2requant::Result::badSample:  // 4 GiB or more
        case mpeg2requant::Result::stopped:    // not here: the buffer's own output buffer is always lent
            break;
    }
    GST_ELEMENT_ERROR(r, STREAM, FAILED, ("buffer refused"),
                      ("the requantizer refused a buffer of %" G_GSIZE_FORMAT " bytes", gst_buffer_get_size(input)));
    return GST_FLOW_ERROR;
}

// The base class pushes every buffer this gives until it gives none: the
// input buffer's own output, behind what a refused push left, then the
// further buffers transform queued.
GstFlowReturn generateOutput(GstBaseTransform* trans, GstBuffer** output) {
    GstMpeg2Requant* r = self(trans);
    if (trans->queued_buf) {
        const guint waiting = r->unpushed.length;
        const GstFlowReturn ret =
            GST_BASE_TRANSFORM_CLASS(gst_mpeg2_requant_parent_class)->generate_output(trans, output);
        if (ret != GST_FLOW_OK || !*output) return ret;
        g_queue_push_nth(&r->unpushed, *output, gint(waiting));
    }
    *output = GST_BUFFER(g_queue_pop_head(&r->unpushed));
    return GST_FLOW_OK;
}

gboolean sinkEvent(GstBaseTransform* trans, GstEvent* event) {
    GstMpeg2Requant* r = self(trans);
    if (GST_EVENT_TYPE(event) == GST_EVENT_EOS) endOfStream(r);
    // What was held for the samples before the flush belongs to none after it.
    if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) restart(r);
    return GST_BASE_TRANSFORM_CLASS(gst_mpeg2_requant_parent_class)->sink_event(trans, event);
}

gboolean pluginInit(GstPlugin* plugin) {
    // No autoplugger picks it on its own: it changes the stream it is given.
    return gst_element_register(plugin, "mpeg2requant", GST_RANK_NONE, GST_TYPE_MPEG2_REQUANT);
}

}  // namespace

static void gst_mpeg2_requant_class_init(GstMpeg2RequantClass* klass) {
    GObjectClass* objectClass = G_OBJECT_CLASS(klass);
    objectClass->set_property = setProperty;
    objectClass->get_property = getProperty;
    objectClass->finalize = finalize;
    const auto readWrite = GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
    const auto readOnly = GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(
        objectClass, PROP_RATIO,
        g_param_spec_double("ratio", "Ratio",
                            "Compression ratio: 1 leaves the stream as it is, 2 aims at half the bit rate; "
                            "may change while playing",
                            1.0, 1000.0, kDefaultRatio, GParamFlags(readWrite | GST_PARAM_MUTABLE_PLAYING)));
    g_object_class_install_property(
        objectClass, PROP_BITRATE,
        g_param_spec_uint64("bitrate", "Bit rate",
                            "Size mode: the video's average bit rate in bits per second, instead of the ratio "
                            "(0: off); taken when the stream starts or after a flush",
                            0, G_MAXUINT64, 0, GParamFlags(readWrite | GST_PARAM_MUTABLE_READY)));
    g_object_class_install_property(
        objectClass, PROP_PICTURES,
        g_param_spec_int("pictures", "Pictures", "Pictures seen since the stream started or was flushed", 0, G_MAXINT,
                         0, readOnly));
    g_object_class_install_property(
        objectClass, PROP_FRAME_RATE,
        g_param_spec_double("frame-rate", "Frame rate",
                            "Frames per second as displayed: the sequence header's rate, or the coded frames' "
                            "where repeat_first_field lengthens their display, as in 3:2 pulldown (0: none seen)",
                            0.0, G_MAXDOUBLE, 0.0, readOnly));

    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(elementClass, &sinkTemplate);
    gst_element_class_add_static_pad_template(elementClass, &srcTemplate);
    gst_element_class_set_static_metadata(elementClass, "MPEG-2 video requantizer", "Filter/Video",
                                          "Shrinks MPEG-2 video with coarser quantiser scales, without decoding it",
                                          "Corvane");

    GstBaseTransformClass* transformClass = GST_BASE_TRANSFORM_CLASS(klass);
    transformClass->start = start;
    transformClass->stop = stop;
    transformClass->prepare_output_buffer = prepareOutputBuffer;
    transformClass->transform = transform;
    transformClass->generate_output = generateOutput;
    transformClass->sink_event = sinkEvent;
}

static void gst_mpeg2_requant_init(GstMpeg2Requant* r) {
    // As GLib's own allocations, a failure here ends the process.
    r->requantizer = new mpeg2requant::Requantizer();
    r->requantizer->release();  // until the stream starts
    g_queue_init(&r->unpushed);
    r->ratio = kDefaultRatio;
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, mpeg2requant, "MPEG-2 video requantization", pluginInit,
                  REQUANT_VERSION, "LGPL", "mpeg2requant", "Unknown package origin")
