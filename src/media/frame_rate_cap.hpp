#pragma once

// Which frames of a live stream a frame-rate cap lets through. Each frame is
// decided the moment it arrives, by its own time against the frames already
// let through: nothing waits for the next frame, and nothing is repeated.
// Plain arithmetic on nanoseconds, apart from any GStreamer object.

#include <cstdint>
#include <optional>

namespace ov::media {

class FrameRateCap {
public:
    // `fps` > 0 frames per second.
    explicit FrameRateCap(uint32_t fps);

    // True when the frame with presentation time `time_ns` goes on, false when
    // it is dropped. A frame without a time always goes on and changes nothing.
    bool admit(std::optional<uint64_t> time_ns);
    // Forget the frames let through so far (after a flush).
    void reset();

private:
    // The interval between output frames, exactly: kNsPerSecond / fps.
    uint64_t interval_at(uint64_t frames) const;

    const uint32_t fps_;
    const uint64_t early_;  // how early a frame may come and still take its slot
    std::optional<uint64_t> last_;  // the time of the last frame let through
    uint64_t due_ = 0;  // when the next frame is due, valid with last_
    // The slot grid that due_ lies on: anchor + frames × interval, so that the
    // output rate is the asked one exactly, without rounding drift.
    uint64_t anchor_ = 0;
    uint64_t slots_ = 0;
};

}  // namespace ov::media
