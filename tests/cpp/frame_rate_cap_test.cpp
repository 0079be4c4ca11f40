// Which frames of a live stream a frame-rate cap lets through, decided one
// frame at a time by its own presentation time.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/frame_rate_cap.hpp"

namespace ov::media {
namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kSecond = 1'000'000'000;
// Live times are wall-clock times: far from zero.
constexpr uint64_t kBase = 1'700'000'000 * kSecond;

using Time = std::optional<uint64_t>;

std::vector<bool> decide(uint32_t fps, const std::vector<Time>& times) {
    FrameRateCap cap(fps);
    std::vector<bool> admitted;
    for (const Time& time : times) admitted.push_back(cap.admit(time));
    return admitted;
}

struct SequenceCase {
    std::string what;
    uint32_t fps;
    std::vector<Time> times;  // offsets from kBase, or none
    std::vector<bool> admitted;
};

TEST(FrameRateCap, DecidesEachFrameByItsOwnTime) {
    const SequenceCase cases[] = {
        {"the first frame goes on", 30, {0}, {true}},
        {"twice the rate: every other frame", 30, {0, 16'666'667, 33'333'333, 50'000'000, 66'666'667, 83'333'333},
         {true, false, true, false, true, false}},
        {"the asked rate: every frame", 25, {0, 40 * kMs, 80 * kMs, 120 * kMs}, {true, true, true, true}},
        {"the asked rate, early and late by a few ms: every frame", 30,
         {0, 30 * kMs, 70 * kMs, 97 * kMs, 136 * kMs, 164 * kMs}, {true, true, true, true, true, true}},
        {"a slower source: every frame", 30, {0, 40 * kMs, 80 * kMs, 120 * kMs, 160 * kMs, 200 * kMs},
         {true, true, true, true, true, true}},
        {"the same time twice: the repeat is dropped", 30, {0, 33 * kMs, 33 * kMs, 67 * kMs}, {true, true, false, true}},
        {"frames without a time go on and change nothing", 30, {0, std::nullopt, 10 * kMs, std::nullopt, 34 * kMs},
         {true, true, false, true, true}},
        {"after a pause the next frame goes on, and no burst follows", 30,
         {0, 1000 * kMs, 1010 * kMs, 1020 * kMs, 1034 * kMs}, {true, true, false, false, true}},
        {"a time before the last one sent starts a new timeline", 30, {500 * kMs, 510 * kMs, 0, 10 * kMs, 34 * kMs},
         {true, false, true, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Time> times;
        for (const Time& time : c.times) times.push_back(time ? Time{kBase + *time} : std::nullopt);
        EXPECT_EQ(decide(c.fps, times), c.admitted);
    }
}

struct RateCase {
    std::string what;
    uint32_t fps;
    uint64_t input_interval_ns;
    int64_t jitter_ns;  // alternately added and taken away
    size_t expected;  // frames let through out of 10 s of input
};

// Over ten seconds of a steady source, the cap lets through the asked number
// of frames per second, or every frame of a source that is no faster.
TEST(FrameRateCap, KeepsTheAskedRateOverTime) {
    const RateCase cases[] = {
        {"60 into 30", 30, 16'666'667, 0, 300},
        {"60 into 30, jittering by 2 ms", 30, 16'666'667, 2 * kMs, 300},
        {"40 into 30", 30, 25 * kMs, 0, 300},
        {"120 into 30", 30, 8'333'333, 0, 300},
        {"50 into 25", 25, 20 * kMs, 0, 250},
        {"30 into 30, jittering by 4 ms", 30, 33'333'333, 4 * kMs, 300},
        {"30 into 60", 60, 33'333'333, 0, 300},
        {"60 into 1", 1, 16'666'667, 0, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FrameRateCap cap(c.fps);
        size_t admitted = 0;
        std::optional<uint64_t> last;
        uint64_t shortest = UINT64_MAX;
        const uint64_t frames = 10 * kSecond / c.input_interval_ns;
        for (uint64_t i = 0; i < frames; ++i) {
            const int64_t jitter = i % 2 == 0 ? c.jitter_ns : -c.jitter_ns;
            const uint64_t time = kBase + i * c.input_interval_ns + static_cast<uint64_t>(jitter);
            if (!cap.admit(time)) continue;
            ++admitted;
            if (last) shortest = std::min(shortest, time - *last);
            last = time;
        }
        EXPECT_NEAR(static_cast<double>(admitted), static_cast<double>(c.expected), 1.0);
        // No two frames that went on are closer than half the asked interval.
        EXPECT_GE(shortest, kSecond / c.fps / 2);
    }
}

}  // namespace
}  // namespace ov::media
