#include "size_control.h"

#include <algorithm>
#include <cmath>

#include "quantiser_tables.h"

namespace {

// The policy. A level puts a floor under the scales of a picture: 2^level
// times a factor of its picture type. A macroblock whose input scale lies
// above the floor keeps it (it cannot be coded finer than it was), one
// below it is raised to it. A floor rather than a common multiplier,
// because the finest-quantised macroblocks spend the most bits on the least
// that shows.
// The factors: B pictures are no references, so what they lose stays in
// them, and they take a floor twice as high; what I and P pictures lose
// passes on to every picture predicted from them. P pictures are spread
// around their factor by their role in the group of pictures
// (kRoleExponent). The figures: doc/size-control-notes.md.
constexpr double kFloorFactor[kSizeClasses] = {1.5, 1.8, 3.0, 1.5};

// The output's size falls as e^(-slope × log2 of the raise), with a slope
// per picture type learnt from the pictures written; this is the first guess.
constexpr double kFirstSlope = 0.6;
constexpr double kLearningRate = 0.5;
constexpr double kMaxLevel = 7.0;
// Pictures over which the input's rate and its mix of picture types are
// measured, and over which an error of the size is made good: slowly
// enough that the level does not swing, soon enough to stay on target.
constexpr int64_t kHorizon = 24;
constexpr int64_t kCorrection = 8;

// Within a group of pictures, the floor of a P picture follows how many
// pictures its losses pass on to: those decoded after it up to the next I
// picture, itself included. The level of a P picture seen by w pictures
// moves by kRoleExponent × (the mean of log2 w over the group's positions
// − log2 w), so that on average the P pictures keep the floor of their
// type, the first ones of a group lie finer and the last ones coarser.
// The exponents tried: doc/size-control-notes.md.
constexpr double kRoleExponent = 0.4;
// I pictures lie finer the deeper the cut: their level moves by
// kDepthExponent × log2 of the target's share of the input. Deep cuts gain
// more from it than shallow ones lose (doc/size-control-notes.md).
constexpr double kDepthExponent = 0.2;
// The depth goes no further than a tenth: without a bound, a target far
// below what the stream can reach kept its I pictures so fine that the
// output ended above what a nearer target reaches.
constexpr double kDeepestShare = 0.1;
// The length of a group of pictures until two I pictures have shown it.
constexpr int64_t kFirstGroupLength = 12;

// The level of a picture whose role moves the shared level by offset.
double ownLevel(double shared, double offset) {
    return shared <= 0.0 ? shared : std::max(0.0, shared + offset);
}

// The per-type records (I, P, B) follow the classes' order.
int typeIndex(int32_t pictureType) {
    return classOf(pictureType);
}

// log2 of the scale a level gives over the input's.
double raise(double level, SizeClass c, double scaleIn) {
    if (level <= 0.0) return 0.0;
    return std::max(0.0, level + std::log2(kFloorFactor[c]) - std::log2(scaleIn));
}

// The mean of that over a picture's input bytes; its slices' scales stand
// for those of their macroblocks.
double meanRaise(const SizeControl::Picture& p, double level) {
    double sum = 0.0, bytes = 0.0;
    for (int s = 1; s < 113; ++s) {
        if (p.bytesByScale[s] <= 0.0f) continue;
        sum += p.bytesByScale[s] * raise(level, classOf(p.type), s);
        bytes += p.bytesByScale[s];
    }
    return bytes > 0.0 ? sum / bytes : raise(level, classOf(p.type), 2.0);
}

}  // namespace

void SizeControl::start(const SizeTarget& target) {
    *this = SizeControl();
    m_outcomes = this;
    std::fill(m_slope, m_slope + 3, kFirstSlope);
    m_target = target;
    // A size at or above the input's leaves the pictures as they are: the
    // ratio mode at ratio 1 does that.
    m_active = target.bitsPerSecond > 0.0 || (target.fraction > 0.0 && target.fraction < 1.0);
}

void SizeControl::followOutcomes(const SizeControl& writer) {
    if (!m_active || m_target.fraction != writer.m_target.fraction ||
        m_target.bitsPerSecond != writer.m_target.bitsPerSecond)
        start(writer.m_target);
    m_outcomes = &writer;
}

const SizeControl::Picture* SizeControl::find(const Picture* ring, int64_t number) const {
    const Picture& p = ring[slot(number)];
    return p.number == number ? &p : nullptr;
}

double SizeControl::target(double inBytes, double seconds) const {
    return m_target.fraction > 0.0 ? m_target.fraction * inBytes : m_target.bitsPerSecond / 8.0 * seconds;
}

double SizeControl::seconds() const {
    const Picture* last = lastPicture();
    return last ? last->timeStart + last->duration : 0.0;
}

double SizeControl::targetBytes(uint64_t inputBytes) const {
    return target(double(inputBytes), seconds());
}

void SizeControl::outputShares(int64_t totalOutput, double shares[3]) const {
    double bytes[3] = {m_outputByType[0], m_outputByType[1], m_outputByType[2]};
    if (const Picture* last = lastPicture(); last && last->outStart >= 0 && totalOutput > last->outStart)
        bytes[typeIndex(last->type)] += double(totalOutput - last->outStart);
    const double sum = bytes[0] + bytes[1] + bytes[2];
    for (int t = 0; t < 3; ++t) shares[t] = sum > 0.0 ? bytes[t] / sum : 0.0;
}

int32_t SizeControl::scaleFor(int32_t scaleIn, double level, SizeClass c, int32_t q_scale_type, double dither) {
    if (level <= 0.0 || scaleIn < 2) return scaleIn;
    const double wanted = scaleIn * std::exp2(raise(level, c, scaleIn));
    int32_t low, high;
    if (q_scale_type == 1) {
        if (wanted >= 112.0) return 112;
        int k = nonLinearCode[scaleIn];
        while (k < 31 && nonLinearScale[k + 1] <= wanted) ++k;
        low = nonLinearScale[k];
        high = nonLinearScale[k + 1];
    } else {
        if (wanted >= 62.0) return 62;
        low = std::max(scaleIn, int32_t(wanted / 2) * 2);
        high = low + 2;
    }
    if (wanted <= low) return low;
    const double towardsHigh = std::log(wanted / low) / std::log(double(high) / low);
    return towardsHigh > dither ? high : low;
}

double SizeControl::ditherFor(int64_t pictureNumber, int32_t sliceVerticalPosition) {
    // An additive sequence of two irrational steps covers [0, 1) evenly.
    const double d = 0.5 + 0.7548776662466927 * double(pictureNumber) + 0.5698402909980532 * sliceVerticalPosition;
    return d - std::floor(d);
}

bool SizeControl::levelForSlice(int64_t n, int32_t pictureType, double duration, uint64_t sliceOffset,
                                int32_t sliceScale, int64_t outputBytes, double& level) {
    const auto countSlice = [&](Picture& p) {
        if (p.lastScale > 0 && p.lastScale < 113 && sliceOffset > p.lastOffset)
            p.bytesByScale[p.lastScale] += float(sliceOffset - p.lastOffset);
        p.lastOffset = sliceOffset;
        p.lastScale = sliceScale;
    };
    if (m_count > 0 && n == m_last) {
        countSlice(m_ring[slot(n)]);
        level = redecide(n);
        return level >= 0.0;
    }
    Picture p;
    p.number = n;
    p.type = pictureType;
    p.inStart = sliceOffset;
    p.lastOffset = sliceOffset;
    p.lastScale = sliceScale;
    p.duration = duration;
    if (m_count > 0) {
        Picture& previous = m_ring[slot(m_last)];
        countSlice(previous);
        p.lastScale = sliceScale;
        p.timeStart = previous.timeStart + previous.duration;
        // What the previous picture came to teaches the model for its type.
        if (outputBytes >= 0 && previous.outStart >= 0 && sliceOffset > previous.inStart) {
            const double out = double(outputBytes - previous.outStart);
            const double in = double(sliceOffset - previous.inStart);
            const int t = typeIndex(previous.type);
            m_outputByType[t] += out;
            ++m_closed;
            if (previous.shared >= kMaxLevel) ++m_saturated;
            // With the scales left as they are the output is the input, so
            // only the slope is learnt, from pictures whose scales moved.
            const double raised = meanRaise(previous, previous.level);
            if (raised > 0.05) {
                const double observed = std::clamp(-std::log(std::max(out, 1.0) / in) / raised, 0.05, 3.0);
                m_slope[t] = m_observed[t]++ == 0 ? observed : m_slope[t] + kLearningRate * (observed - m_slope[t]);
            }
        }
    } else {
        m_first = n;
    }
    if (pictureType == 1) {
        if (m_lastIntra >= 0) m_gopLength = n - m_lastIntra;
        m_lastIntra = n;
    }
    p.offset = offsetForRole(n, pictureType, shareOfInput(sliceOffset, p.timeStart));
    p.outStart = outputBytes;
    std::copy(m_slope, m_slope + 3, p.slope);
    p.level = -1.0;
    m_ring[slot(n)] = p;
    m_last = n;
    m_count = std::min(m_count + 1, kHistory);
    level = redecide(n);
    return level >= 0.0;
}

double SizeControl::offsetForRole(int64_t n, int32_t pictureType, double share) const {
    if (pictureType == 1) return kDepthExponent * std::log2(std::max(share, kDeepestShare));
    if (pictureType != 2) return 0.0;
    const int64_t length = m_gopLength > 1 ? m_gopLength : kFirstGroupLength;
    const int64_t position = m_lastIntra >= 0 ? n - m_lastIntra : n - m_first + 1;
    const double seenBy = double(std::max<int64_t>(1, length - position));
    // The mean of log2 w over the positions 1 to length - 1: log2 of (length - 1)! over length - 1.
    const double mean = std::lgamma(double(length)) / std::log(2.0) / double(length - 1);
    return kRoleExponent * (mean - std::log2(seenBy));
}

double SizeControl::shareOfInput(uint64_t inStart, double timeStart) const {
    if (m_target.fraction > 0.0) return std::min(1.0, m_target.fraction);
    // Before the first picture's duration is behind it, the rate is unknown.
    if (timeStart <= 0.0 || inStart == 0) return 1.0;
    return std::clamp(target(double(inStart), timeStart) / double(inStart), 1e-3, 1.0);
}

// A scout decides again what it could not decide before, the pictures it
// has seen ahead of the writer first, as their levels go into this one's.
double SizeControl::redecide(int64_t n) {
    const int64_t from = std::min(n, std::max(m_outcomes->m_last + 1, n - kHistory + 1));
    for (int64_t j = std::max(m_first, from); j <= n; ++j) {
        Picture* p = &m_ring[slot(j)];
        if (p->number == j && p->level < 0.0) {
            p->shared = decide(j, p->inStart, p->timeStart);
            p->level = p->shared < 0.0 ? -1.0 : ownLevel(p->shared, p->offset);
        }
    }
    return m_ring[slot(n)].level;
}

const SizeControl::Picture* SizeControl::latestOfType(int64_t before, int32_t type) const {
    for (int64_t j = before - 1; j >= std::max(before - kHistory, m_first); --j) {
        const Picture* p = find(m_ring, j);
        if (p != nullptr && p->type == type) return p;
    }
    return nullptr;
}

// The level at which the pictures from n on, predicted by the model as it
// stood L pictures ago, bring the output back on target over the horizon;
// -1 when what it needs is not known yet.
double SizeControl::decide(int64_t n, uint64_t inStart, double timeStart) const {
    // The reference: the latest picture that starts the lag before n, or
    // lies the lag's pictures before it, or the first one. Every picture in
    // front of n is in this control's own records, so a scout finds the
    // one the writer will; until the writer has reached it, a scout cannot
    // decide as the writer will.
    const uint64_t before = inStart > kLagBytes ? inStart - kLagBytes : 0;
    int64_t r = m_first;
    for (int64_t j = n - 1; j > m_first && j > n - kHistory; --j) {
        const Picture* p = find(m_ring, j);
        if (p != nullptr && (p->inStart <= before || j <= n - kLagPictures)) {
            r = j;
            break;
        }
    }
    const int64_t writing = m_outcomes->m_last;
    if (m_outcomes->m_count == 0 || r > writing) return -1.0;
    const Picture* ref = find(m_outcomes->m_ring, r);
    if (ref == nullptr || ref->outStart < 0) return -1.0;
    // The writer's records hold the levels that count; of the picture it is
    // in, only a scout's own record has every slice counted, and of those
    // ahead of it, only a scout's own records exist. The writer itself has
    // no other records.
    const auto record = [&](int64_t j) { return j < writing ? find(m_outcomes->m_ring, j) : find(m_ring, j); };
    const auto levelOf = [&](int64_t j, const Picture& p) {
        const Picture* written = j == writing ? find(m_outcomes->m_ring, j) : nullptr;
        return written != nullptr ? written->level : p.level;
    };

    // The output in front of picture n: measured up to r, predicted from r on.
    double output = double(ref->outStart);
    const Picture* current = record(r);
    int64_t currentNumber = r;
    for (int64_t j = r + 1; j <= n; ++j) {
        const Picture* next = record(j);
        if (next == nullptr) continue;
        if (current == nullptr) return -1.0;
        const double level = levelOf(currentNumber, *current);
        if (level < 0.0) return -1.0;
        const uint64_t in = (j == n ? inStart : next->inStart) - current->inStart;
        const int t = typeIndex(current->type);
        output += double(in) * std::exp(-ref->slope[t] * meanRaise(*current, level));
        current = next;
        currentNumber = j;
    }
    const double excess = output - target(double(inStart), timeStart);

    // The input's rate and mix of picture types over the last pictures.
    double inputByType[3] = {};
    double offsetByType[3] = {};
    double seconds = 0.0;
    int64_t pictures = 0;
    uint64_t end = inStart;
    for (int64_t j = n - 1; j >= std::max(n - kHorizon, m_first); --j) {
        const Picture* p = find(m_ring, j);
        if (p == nullptr || p->inStart > end) continue;
        inputByType[typeIndex(p->type)] += double(end - p->inStart);
        offsetByType[typeIndex(p->type)] += double(end - p->inStart) * p->offset;
        seconds += p->duration;
        end = p->inStart;
        ++pictures;
    }
    double horizonIn = inputByType[0] + inputByType[1] + inputByType[2];
    if (horizonIn <= 0.0) {
        // Nothing measured yet: a usual mix of types.
        inputByType[0] = 0.2;
        inputByType[1] = 0.3;
        inputByType[2] = 0.5;
        horizonIn = 1.0;
        seconds = 0.0;
        pictures = 0;
    }
    const double scale = pictures > 0 ? double(kHorizon) / double(pictures) : 1.0;
    const double horizonTarget = target(horizonIn, seconds);
    const double correctionIn = horizonIn * scale * double(kCorrection) / double(kHorizon);
    double wanted = pictures > 0 ? horizonTarget / horizonIn - excess / correctionIn
                                 : (m_target.fraction > 0.0 ? m_target.fraction : 1.0);
    // An error is made good gradually: a swing of the level costs more than it saves.
    const double aim = pictures > 0 ? horizonTarget / horizonIn : wanted;
    wanted = std::clamp(wanted, aim * 0.6, aim * 1.4);

    // The pictures ahead look like the latest of their type.
    // Until there is one, the scale of this picture's first slice stands for them.
    const Picture* latest[3];
    for (int t = 0; t < 3; ++t) latest[t] = latestOfType(n, t + 1);
    const Picture* own = find(m_ring, n);
    const double firstScale = own != nullptr && own->lastScale > 0 ? own->lastScale : 2.0;
    const auto predicted = [&](double x) {
        double sum = 0.0;
        for (int t = 0; t < 3; ++t) {
            if (inputByType[t] <= 0.0) continue;
            const double at = ownLevel(x, offsetByType[t] / inputByType[t]);
            const double up = latest[t] ? meanRaise(*latest[t], at) : raise(at, classOf(t + 1), firstScale);
            sum += inputByType[t] / horizonIn * std::exp(-ref->slope[t] * up);
        }
        return sum;
    };
    if (predicted(0.0) <= wanted) return 0.0;
    if (predicted(kMaxLevel) >= wanted) return kMaxLevel;
    double low = 0.0, high = kMaxLevel;
    for (int i = 0; i < 40; ++i) {
        const double mid = 0.5 * (low + high);
        (predicted(mid) > wanted ? low : high) = mid;
    }
    return 0.5 * (low + high);
}

uint32_t SizeControl::bitRateValue(uint32_t value) const {
    // In units of 400 bit/s; 0 is forbidden.
    const double wanted = m_target.fraction > 0.0 ? value * std::min(m_target.fraction, 1.0)
                                                  : std::min(double(value), m_target.bitsPerSecond / 400.0);
    return std::max<uint32_t>(1, uint32_t(std::ceil(wanted)));
}
