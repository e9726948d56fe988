// The size policy's control: rate control that brings the output to a
// chosen size or average bit rate (policies/size_policy.h). It decides
// one coarseness level per picture, closed loop, from what the input and
// the output of earlier pictures measured, moved for each picture by its
// role in the group of pictures; the macroblocks of the picture take their
// scales from that level by picture type.
#pragma once

#include <cstdint>

#include "mpeg2requant/requantizer.h"

using mpeg2requant::SizeTarget;

// Where the macroblocks of a picture stand in the policy.
enum SizeClass : int32_t { kClassI = 0, kClassP = 1, kClassB = 2, kClassIntraInP = 3, kSizeClasses = 4 };

// The class of a picture type's macroblocks, intra ones in P pictures apart.
inline SizeClass classOf(int32_t pictureType) {
    return pictureType == 1 ? kClassI : pictureType == 2 ? kClassP : kClassB;
}

class SizeControl {
public:
    // A picture's level follows what the output measured up to the latest
    // picture that starts this much input, or this many pictures, before
    // it (whichever is nearer), and its prediction of the pictures between:
    // so a level can be decided before the output in front of it is
    // written, by a scout up to three 64 KiB samples ahead, and slices are
    // rewritten side by side, while a stream of small pictures is still
    // steered closely.
    static constexpr uint64_t kLagBytes = 3 * 65536;
    static constexpr int64_t kLagPictures = 8;
    static constexpr int kHistory = 64;

    struct Picture {
        int64_t number = -1;
        int32_t type = 0;       // picture_coding_type
        uint64_t inStart = 0;   // stream offset of its first rewritten slice
        double timeStart = 0;   // seconds of display of the pictures in front of it
        double duration = 0;    // its own
        double level = 0;       // its own: the shared level moved by its role
        double shared = 0;      // the level decided for the pictures around it
        double offset = 0;      // how its role moves the shared level (offsetForRole)
        // The picture's input bytes by the scale of the slice they are in,
        // the last slice's scale and where it began.
        float bytesByScale[113] = {};
        int32_t lastScale = 0;
        uint64_t lastOffset = 0;
        // Known only to the engine that writes the output.
        int64_t outStart = -1;  // output bytes in front of its first rewritten slice
        // How fast the log of output over input bytes falls with the raise
        // of the scales, by picture type, as learnt up to it.
        double slope[3] = {};
    };

    void start(const SizeTarget& target);
    bool active() const { return m_active; }
    // Takes its outcomes (what the output measured) from another engine's
    // control: a scout that decides levels ahead of the engine that writes.
    void followOutcomes(const SizeControl& writer);

    // The level of the picture a slice belongs to, a picture displayed for
    // duration seconds. Returns false when the outcomes it needs are not
    // known yet (only on a scout). outputBytes is negative on a scout.
    bool levelForSlice(int64_t pictureNumber, int32_t pictureType, double duration, uint64_t sliceOffset,
                       int32_t sliceScale, int64_t outputBytes, double& level);

    // The scale for an input scale at a level: at least the floor of its
    // class, on a step the stream can code; between two steps the dither
    // picks one so that the steps average out to the floor.
    static int32_t scaleFor(int32_t scaleIn, double level, SizeClass c, int32_t q_scale_type, double dither);
    // The dither of a slice, spread evenly over slices and pictures.
    static double ditherFor(int64_t pictureNumber, int32_t sliceVerticalPosition);

    // What the output should come to for this much input, and the seconds of
    // display of the pictures seen so far.
    double targetBytes(uint64_t inputBytes) const;
    double seconds() const;
    // Whether the target was out of reach: at least half the pictures had
    // to take the coarsest level.
    bool outOfReach() const { return 2 * m_saturated >= m_closed && m_closed > 0; }
    // Each picture type's share of the output (I, P, B), the last picture's
    // output being what the total says lies behind its start.
    void outputShares(int64_t totalOutput, double shares[3]) const;
    // Every picture is an I picture: the last two I pictures were next to each other.
    bool everyPictureIntra() const { return m_gopLength == 1; }
    // The sequence header's bit_rate_value for the output.
    uint32_t bitRateValue(uint32_t value) const;
    const Picture* lastPicture() const { return m_count ? &m_ring[slot(m_last)] : nullptr; }

private:
    static int slot(int64_t number) { return int(((number % kHistory) + kHistory) % kHistory); }
    const Picture* find(const Picture* ring, int64_t number) const;
    double target(double inBytes, double seconds) const;
    double decide(int64_t n, uint64_t inStart, double timeStart) const;
    double redecide(int64_t n);
    const Picture* latestOfType(int64_t before, int32_t type) const;
    // How the role of picture n moves its level from the shared one, at a
    // target of this share of the input.
    double offsetForRole(int64_t n, int32_t pictureType, double share) const;
    // The target's share of the input, for a bit rate as it stands at a picture.
    double shareOfInput(uint64_t inStart, double timeStart) const;

    bool m_active = false;
    SizeTarget m_target;
    Picture m_ring[kHistory];
    int64_t m_first = -1;  // the first picture with a rewritten slice
    int64_t m_lastIntra = -1;  // the latest I picture
    int64_t m_gopLength = 0;   // pictures from the I picture before it to it
    int64_t m_last = -1;
    int m_count = 0;
    double m_slope[3] = {};
    int m_observed[3] = {};
    double m_outputByType[3] = {};
    int64_t m_saturated = 0;
    int64_t m_closed = 0;  // pictures whose outcome is known
    const SizeControl* m_outcomes = this;
};
