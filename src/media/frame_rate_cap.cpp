#include "media/frame_rate_cap.hpp"

#include <algorithm>

namespace ov::media {
namespace {

constexpr uint64_t kNsPerSecond = 1'000'000'000;
// Timestamp jitter is a matter of milliseconds whatever the rate: at low rates
// a wider slack would only pick a frame well before its slot.
constexpr uint64_t kMaxEarlyNs = 10'000'000;

}  // namespace

FrameRateCap::FrameRateCap(uint32_t fps) : fps_(std::max<uint32_t>(fps, 1)), early_(std::min<uint64_t>(kNsPerSecond * 3 / 10 / fps_, kMaxEarlyNs)) {}

uint64_t FrameRateCap::interval_at(uint64_t frames) const {
    // 128 bits: a stream of any length at any rate stays exact.
    return static_cast<uint64_t>(static_cast<unsigned __int128>(frames) * kNsPerSecond / fps_);
}

void FrameRateCap::reset() { last_.reset(); }

bool FrameRateCap::admit(std::optional<uint64_t> time_ns) {
    if (!time_ns) return true;
    const uint64_t time = *time_ns;
    // The first frame, or one from an earlier time than the last one sent (a
    // new timeline): it starts the grid.
    if (!last_ || time < *last_) {
        last_ = time;
        anchor_ = time;
        slots_ = 1;
        due_ = anchor_ + interval_at(1);
        return true;
    }
    // A frame a little early (three tenths of an interval, 10 ms at most) still
    // takes the slot: timestamps of a source at the asked rate jitter, and one
    // that comes twice as fast must still lose every other frame. Each slot
    // takes one frame at most, so the slack never raises the rate.
    if (time + early_ < due_) return false;
    last_ = time;
    if (time > due_ + early_) {
        // Late by more than the slack (the source paused, lost frames or is
        // slower): the grid restarts from this frame instead of letting a
        // burst catch up.
        anchor_ = time;
        slots_ = 0;
    }
    ++slots_;
    due_ = anchor_ + interval_at(slots_);
    return true;
}

}  // namespace ov::media
