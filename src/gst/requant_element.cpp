// The GStreamer element mpeg2requant: a base transform that hands each
// buffer to the engine as the DirectShow filter hands it a media sample.
// Each input buffer gives one output buffer as large as itself, with its
// times and flags; output that did not fit leads the next buffer, or
// follows at once in further buffers without times when too much waits;
// the end of stream drains the engine, and a flush starts it afresh.
#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>

#include <algorithm>
#include <cmath>

#include "requant_engine.h"

#define GST_TYPE_MPEG2_REQUANT (gst_mpeg2_requant_get_type())
G_DECLARE_FINAL_TYPE(GstMpeg2Requant, gst_mpeg2_requant, GST, MPEG2_REQUANT, GstBaseTransform)

struct _GstMpeg2Requant {
    GstBaseTransform parent;
    // Used by the streaming thread; its setRatio also by the thread that
    // sets `ratio`, under the object lock.
    RequantEngine* engine;
    gsize lastInputSize;     // the room of the further buffers a sample's spill goes into
    gsize largestInputSize;  // the room of the buffers the end of stream drains into
    // Settings and the statistics copied from the engine, under the object lock.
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

// The engine takes the ratio times 100, as the filter's setting gives it.
uint32_t ratioPercent(double ratio) {
    return uint32_t(std::lround(ratio * 100.0));
}

// Called with the object lock held.
void copyStatistics(GstMpeg2Requant* r) {
    r->pictures = r->engine->getStats(nullptr);
    r->frameRate = r->engine->displayedFrameRate();
}

// A fresh stream: the engine reset and given the settings, as the filter's
// streaming starts. The size mode is chosen here, before the first sample.
void restart(GstMpeg2Requant* r) {
    r->engine->reset();
    r->lastInputSize = 0;
    r->largestInputSize = 0;
    GST_OBJECT_LOCK(r);
    r->engine->setRatio(ratioPercent(r->ratio));
    SizeTarget target;
    target.bitsPerSecond = double(r->bitrate);
    r->engine->setSizeTarget(target);
    copyStatistics(r);
    GST_OBJECT_UNLOCK(r);
}

// A buffer without times or flags, of `room` bytes filled by one of the
// engine's drains; null when the drain gave nothing.
GstBuffer* drainedBuffer(GstMpeg2Requant* r, uint32_t (RequantEngine::*drain)(uint8_t*, uint32_t), gsize room) {
    if (room == 0) return nullptr;
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, room, nullptr);
    GstMapInfo map;
    if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        if (buffer) gst_buffer_unref(buffer);
        return nullptr;
    }
    const uint32_t count = (r->engine->*drain)(map.data, uint32_t(map.size));
    gst_buffer_unmap(buffer, &map);
    if (count == 0) {
        gst_buffer_unref(buffer);
        return nullptr;
    }
    gst_buffer_set_size(buffer, count);
    return buffer;
}

// The end of stream: whatever the engine still holds goes downstream in
// buffers as large as the largest input buffer, ahead of the event.
void drainAtEnd(GstMpeg2Requant* r) {
    GstPad* src = GST_BASE_TRANSFORM_SRC_PAD(r);
    while (GstBuffer* buffer = drainedBuffer(r, &RequantEngine::drainAtEnd, r->largestInputSize)) {
        if (gst_pad_push(src, buffer) != GST_FLOW_OK) break;
    }
    GST_OBJECT_LOCK(r);
    copyStatistics(r);
    GST_OBJECT_UNLOCK(r);
}

void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
    GstMpeg2Requant* r = self(object);
    GST_OBJECT_LOCK(r);
    switch (id) {
        case PROP_RATIO:
            r->ratio = g_value_get_double(value);
            // The streaming thread picks the engine's copy up at its next use.
            r->engine->setRatio(ratioPercent(r->ratio));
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
    delete self(object)->engine;
    G_OBJECT_CLASS(gst_mpeg2_requant_parent_class)->finalize(object);
}

gboolean start(GstBaseTransform* trans) {
    restart(self(trans));
    return TRUE;
}

gboolean stop(GstBaseTransform* trans) {
    self(trans)->engine->releaseBuffers();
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

GstFlowReturn transform(GstBaseTransform* trans, GstBuffer* input, GstBuffer* output) {
    GstMpeg2Requant* r = self(trans);
    GstMapInfo in, out;
    if (!gst_buffer_map(input, &in, GST_MAP_READ)) return GST_FLOW_ERROR;
    if (!gst_buffer_map(output, &out, GST_MAP_WRITE)) {
        gst_buffer_unmap(input, &in);
        return GST_FLOW_ERROR;
    }
    int32_t count = 0;
    bool began = true;
    // An empty buffer gives an empty one and leaves the engine as it was.
    if (in.size > 0) {
        began = r->engine->beginSample(in.data, uint32_t(in.size), out.data, uint32_t(out.size)) == 1;
        if (began) count = r->engine->finishSample();
    }
    gst_buffer_unmap(output, &out);
    gst_buffer_unmap(input, &in);
    if (!began) {
        GST_ELEMENT_ERROR(r, RESOURCE, FAILED, ("out of memory"), ("the engine has no buffers"));
        return GST_FLOW_ERROR;
    }
    gst_buffer_set_size(output, count);
    GST_OBJECT_LOCK(r);
    copyStatistics(r);
    GST_OBJECT_UNLOCK(r);
    return GST_FLOW_OK;
}

// The base class pushes every buffer this gives until it gives none: first
// the input buffer's own output, then, while too much output waits in the
// engine, further buffers as large as that input buffer.
GstFlowReturn generateOutput(GstBaseTransform* trans, GstBuffer** output) {
    GstMpeg2Requant* r = self(trans);
    if (trans->queued_buf) {
        r->lastInputSize = gst_buffer_get_size(trans->queued_buf);
        r->largestInputSize = std::max(r->largestInputSize, r->lastInputSize);
        return GST_BASE_TRANSFORM_CLASS(gst_mpeg2_requant_parent_class)->generate_output(trans, output);
    }
    *output = r->engine->spillDue() ? drainedBuffer(r, &RequantEngine::drainSpill, r->lastInputSize) : nullptr;
    return GST_FLOW_OK;
}

gboolean sinkEvent(GstBaseTransform* trans, GstEvent* event) {
    GstMpeg2Requant* r = self(trans);
    if (GST_EVENT_TYPE(event) == GST_EVENT_EOS) drainAtEnd(r);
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
    r->engine = new RequantEngine();
    r->engine->releaseBuffers();  // until the stream starts
    r->ratio = kDefaultRatio;
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, mpeg2requant, "MPEG-2 video requantization", pluginInit,
                  REQUANT_VERSION, "LGPL", "mpeg2requant", "Unknown package origin")
