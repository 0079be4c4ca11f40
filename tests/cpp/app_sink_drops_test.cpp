// The raw application sink's drop count, step by step: what the sink can
// still hold is the newest frame that reached it, until the program pulls it.

#include <gtest/gtest.h>

#include "engine/drop_counters.hpp"
#include "gst/handle.hpp"

namespace ov::engine {
namespace {

struct Frames {
    Frames() {
        for (auto& frame : frames) frame = gst::BufferPtr::take(gst_buffer_new());
    }
    const GstBuffer* operator[](size_t index) const { return frames[index].get(); }
    gst::BufferPtr frames[4];
};

TEST(AppSinkDrops, OnlyTheNewestUnpulledFrameIsHeld) {
    const Frames frame;
    DropCounters counters;
    EXPECT_EQ(counters.app_sink_dropped(), 0u);

    counters.note_app_sink_arrivals(frame[0], 1);
    EXPECT_EQ(counters.app_sink_dropped(), 0u) << "the first frame waits in the sink";
    counters.note_app_sink_arrivals(frame[1], 1);
    EXPECT_EQ(counters.app_sink_dropped(), 1u) << "the second replaced it";
    counters.note_app_sink_pulled(frame[1]);
    EXPECT_EQ(counters.app_sink_dropped(), 1u) << "the end of the stream leaves nothing held";

    // A frame passes the arrival probe while the program pulls the one before:
    // the pulled one was delivered, and the new one waits.
    counters.note_app_sink_arrivals(frame[2], 1);
    counters.note_app_sink_arrivals(frame[3], 1);
    counters.note_app_sink_pulled(frame[2]);
    EXPECT_EQ(counters.app_sink_dropped(), 1u);
    counters.note_app_sink_pulled(frame[3]);
    EXPECT_EQ(counters.app_sink_dropped(), 1u);
}

TEST(AppSinkDrops, ABufferListHoldsBackOnlyItsLastFrame) {
    const Frames frame;
    DropCounters counters;
    counters.note_app_sink_arrivals(frame[2], 3);
    EXPECT_EQ(counters.app_sink_dropped(), 2u);
    counters.note_app_sink_pulled(frame[2]);
    EXPECT_EQ(counters.app_sink_dropped(), 2u);
}

}  // namespace
}  // namespace ov::engine
