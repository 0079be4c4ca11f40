#pragma once

// The reference timestamp metas of an element's recent inputs, remembered by
// time so that each output takes the metas of the input it came from.
// Encoders with look-ahead, decoders with frame threads and rate converters
// emit frames well after later ones went in: the latest input's metas would
// belong to another picture. Times are running times, not raw presentation
// timestamps: some encoders shift every output timestamp (x264enc by 1000
// hours) and move their segment by as much.

#include <gst/gst.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "gst/handle.hpp"

namespace ov::media {

enum class CarryMatch {
    // The input whose time equals the output's.
    SamePts,
    // The input nearest in time to the output, the earlier one on a tie: a rate
    // converter stamps outputs on its own grid and shows the frame nearest to
    // each grid point, which is often the next input rather than the last one.
    Nearest,
};

// A buffer's reference timestamp metas in meta order, held without allocating.
class CarriedMetas {
public:
    // More than a buffer ever has in practice (ours, and one from RTCP).
    static constexpr size_t kMax = 4;

    // Metas past kMax are not kept.
    static CarriedMetas of(GstBuffer* buffer);

    bool empty() const { return size_ == 0; }
    // Replaces every reference timestamp meta of a writable buffer with these.
    void replace_on(GstBuffer* buffer) const;

private:
    struct Meta {
        gst::CapsPtr reference;  // caps on a meta never change, so they are shared
        uint64_t timestamp = 0;
    };
    std::array<Meta, kMax> metas_;
    size_t size_ = 0;
};

// A fixed ring of recent inputs: memory stays flat however long the stream runs.
class TimestampCarry {
public:
    // Deeper than any encoder's look-ahead plus its frame threads.
    static constexpr size_t kCapacity = 128;

    explicit TimestampCarry(CarryMatch match) : match_(match) {}

    // Sink side, once per input buffer, with its running time (or "none").
    void remember(uint64_t time, GstBuffer* input);
    // Source side: the metas for an output buffer with this running time. An
    // output without a time, or one that matches no remembered input, gets
    // those of the latest input.
    CarriedMetas metas_for(uint64_t time);

private:
    struct Entry {
        uint64_t time = GST_CLOCK_TIME_NONE;
        CarriedMetas metas;
    };

    const CarryMatch match_;
    // Guards ring_, next_ and count_; held only to copy one entry in or out,
    // never together with another lock.
    std::mutex mutex_;
    std::array<Entry, kCapacity> ring_;
    size_t next_ = 0;  // where the next input goes
    size_t count_ = 0;  // entries in use, up to kCapacity
};

}  // namespace ov::media
