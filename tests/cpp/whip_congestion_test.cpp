// The congestion-control rule of a WHIP publisher, cycle by cycle, and the
// value each encoder family's bitrate property receives.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "whip/congestion.hpp"

namespace ov::whip {
namespace {

using namespace std::chrono_literals;

// Drives aimd_step through timed report sequences and checks the target bitrate, the decrease log
// line and the PLI bookkeeping it returns. It then checks the property name and value that
// encoder_setting picks for each encoder factory. This loss() helper builds a report whose first
// field is true, with the given loss and PLI count, and zero for the last two figures, which
// cycle_line prints as rtt and jitter. run_cycles feeds each step's next state into the following
// call, so every expectation depends on the cycles before it. The tables show the rule: loss above
// 5 %, or new PLIs with loss above 2 %, cuts the target to 85 % with a floor of 250. A cut waits 3
// s after the previous cut, and a cycle with no cut and no new PLIs adds 100 kbps, up to the
// maximum.
SenderReport loss(double loss_pct, uint32_t pli_count = 0) {
    return SenderReport{true, pli_count, loss_pct, 0.0, 0.0};
}

// One cycle: the report, the seconds since the loop started, and what the
// rule must make of it.
struct Cycle {
    SenderReport report;
    int at_s;
    uint32_t target_kbps;
    // The expected decrease log line; nullopt means the cycle must log no decrease.
    std::optional<std::string> line = std::nullopt;
};

void run_cycles(AimdState state, AimdClock::time_point start, const std::vector<Cycle>& cycles) {
    for (size_t i = 0; i < cycles.size(); ++i) {
        const Cycle& cycle = cycles[i];
        SCOPED_TRACE("cycle " + std::to_string(i) + " at " + std::to_string(cycle.at_s) + " s");
        // Times are offsets from the same start the state was built with, so at_s counts seconds
        // on the rule's clock, not wall time.
        const AimdStep step = aimd_step(state, cycle.report, start + std::chrono::seconds(cycle.at_s));
        EXPECT_EQ(step.next.target_kbps, cycle.target_kbps);
        EXPECT_EQ(step.decrease_line, cycle.line);
        // Carrying next forward lets the hold-off and the PLI reference span cycles; without it
        // every cycle would run from a fresh state.
        state = step.next;
    }
}

TEST(Aimd, DecreasesAtOnceThenHoldsOffThreeSecondsThenClimbsBackToTheMaximum) {
    const auto start = AimdClock::now();
    // At 2 s, 4000 × 0.85 = 3400. At 3 s and 4 s the cycle is inside the 3 s hold-off, so 7.5 %
    // loss changes nothing, not even a climb. At 5 s, 3400 × 0.85 = 2890.
    std::vector<Cycle> cycles{
        {loss(0.0), 1, 4000},  // starts at the maximum and stays there
        {loss(7.5), 2, 3400, "[AIMD] loss=7.5% \u2192 4000 \u2192 3400 kbps"},
        {loss(7.5), 3, 3400},
        {loss(7.5), 4, 3400},
        {loss(7.5), 5, 2890, "[AIMD] loss=7.5% \u2192 3400 \u2192 2890 kbps"},
    };
    // Eleven clean cycles at 6 to 16 s climb 2890 → 2990 … 3990 in 100 kbps steps; at_s is 6 plus
    // the step index.
    for (uint32_t kbps = 2990; kbps <= 3990; kbps += 100) cycles.push_back({loss(0.0), 6 + int(kbps - 2990) / 100, kbps});
    // 3990 + 100 would be 4090, so the step is capped at the 4000 maximum, which then holds.
    cycles.push_back({loss(0.0), 17, 4000});
    cycles.push_back({loss(0.0), 18, 4000});
    run_cycles(AimdState::start(4000, start), start, cycles);
}

TEST(Aimd, NewPlisWithLossAboveTwoPercentDecreaseSubjectToTheHoldOff) {
    const auto start = AimdClock::now();
    // At 4 s, 3500 × 0.85 = 2975, exactly 3 s after the cut at 1 s, so the hold-off ends at 3 s
    // inclusive.
    run_cycles(AimdState::start(4000, start), start,
               {
                   {loss(3.5, 2), 1, 3400, "[AIMD] pli+2 loss=3.5% \u2192 4000 \u2192 3400 kbps"},
                   {loss(3.0, 2), 2, 3500},  // no new PLI: 3 % is below 5 %, so it climbs
                   {loss(3.0, 3), 3, 3500},  // a new PLI, but only 2 s since the decrease
                   {loss(3.0, 4), 4, 2975, "[AIMD] pli+1 loss=3.0% \u2192 3500 \u2192 2975 kbps"},
                   {loss(2.0, 9), 8, 2975},  // 2.0 % is not above the threshold
               });
}

TEST(Aimd, SingleCycleCases) {
    struct Case {
        const char* name;
        uint32_t target_kbps;
        uint32_t prev_pli;
        SenderReport report;
        uint32_t expected_kbps;
        uint32_t expected_pli_delta;
        uint32_t expected_prev_pli;
    };
    // 290 × 0.85 = 246.5 is raised to the 250 floor. At 5.0 % loss the target holds, while 5.1 %
    // gives 3000 × 0.85 = 2550.
    const Case cases[] = {
        {"floor: 290 decreases to 250, not 246", 290, 0, loss(10.0), 250, 0, 0},
        {"floor: 250 stays 250", 250, 0, loss(10.0), 250, 0, 0},
        {"exactly 5.0 % neither decreases nor increases", 3000, 0, loss(5.0), 3000, 0, 0},
        {"just above 5.0 % decreases", 3000, 0, loss(5.1), 2550, 0, 0},
        {"3 % loss without new PLIs increases", 3000, 4, loss(3.0, 4), 3100, 0, 4},
        {"a pli-count that goes down is a new reference, not a PLI", 3000, 9, loss(0.0, 2), 3100, 0, 2},
        {"no outbound-rtp: nothing is seen, the target climbs, the PLI reference stays", 3000, 7,
         SenderReport{false, 0, 50.0, 0.0, 0.0}, 3100, 0, 7},
        {"new PLIs without loss hold the target", 3000, 1, loss(0.0, 3), 3000, 2, 3},
    };
    const auto now = AimdClock::now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The state starts at the same instant as the step, yet the 5.1 % case still cuts, so the
        // start instant does not count as a cut.
        AimdState state = AimdState::start(4000, now);
        state.target_kbps = c.target_kbps;
        state.prev_pli = c.prev_pli;
        const AimdStep step = aimd_step(state, c.report, now);
        EXPECT_EQ(step.next.target_kbps, c.expected_kbps);
        // pli_delta is the rise over the reference: the last case gives 3 − 1 = 2 and moves the
        // reference to 3.
        EXPECT_EQ(step.pli_delta, c.expected_pli_delta);
        EXPECT_EQ(step.next.prev_pli, c.expected_prev_pli);
    }
}

TEST(Aimd, IncreaseNeverPassesTheMaximumEvenAtTheTopOfTheRange) {
    const auto now = AimdClock::now();
    // 4294967250 + 100 exceeds UINT32_MAX, so the climb must clamp to the maximum without
    // wrapping.
    AimdState state = AimdState::start(4294967295u, now);
    state.target_kbps = 4294967250u;
    EXPECT_EQ(aimd_step(state, loss(0.0), now).next.target_kbps, 4294967295u);
}

TEST(Aimd, CycleLineCarriesTheMeasuredFigures) {
    const auto now = AimdClock::now();
    // Rtt 42.0 and jitter 3.14 go in, and the line prints one decimal, so jitter shows as 3.1. The
    // actual rate of 3980 is an argument, not a measured value.
    const AimdStep step = aimd_step(AimdState::start(4000, now), SenderReport{true, 0, 0.0, 42.0, 3.14}, now);
    EXPECT_EQ(cycle_line(3980, step.next.target_kbps, step),
              "[WHIP] actual=3980kbps target=4000kbps rtt=42.0ms jitter=3.1ms loss=0.0% pli+0");
}

TEST(EncoderSetting, UnitsPerEncoderFamily) {
    struct Case {
        Codec codec;
        const char* factory;
        uint32_t target_kbps;
        const char* property;
        std::variant<uint32_t, int32_t> value;
    };
    // openh264enc takes bits per second: 4294967 × 1000 fits in uint32, but 4294968 × 1000 =
    // 4294968000 saturates to 4294967295. x264enc and x265enc take kbps. av1enc and svtav1enc take
    // kbps in target-bitrate, and rav1enc takes bits in bitrate, all as int32 clamped to
    // 2147483647.
    const Case cases[] = {
        {Codec::H264, "openh264enc", 3400, "bitrate", 3400000u},
        {Codec::H264, "openh264enc", 4294967, "bitrate", 4294967000u},
        {Codec::H264, "openh264enc", 4294968, "bitrate", 4294967295u},
        {Codec::H264, "x264enc", 3400, "bitrate", 3400u},
        {Codec::H264, "openh264encoder", 3400, "bitrate", 3400u},  // the factory name is compared exactly
        {Codec::H265, "x265enc", 3400, "bitrate", 3400u},
        {Codec::AV1, "av1enc", 3400, "target-bitrate", int32_t{3400}},
        {Codec::AV1, "av1enc", 4294967295u, "target-bitrate", int32_t{2147483647}},
        {Codec::AV1, "svtav1enc", 3400, "target-bitrate", int32_t{3400}},
        {Codec::AV1, "rav1enc", 3400, "bitrate", int32_t{3400000}},
        {Codec::AV1, "rav1enc", 4294967295u, "bitrate", int32_t{2147483647}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.factory) + " " + std::to_string(c.target_kbps));
        const EncoderSetting setting = encoder_setting(c.codec, c.factory, c.target_kbps);
        EXPECT_STREQ(setting.property, c.property);
        // Variant equality also compares which alternative is held, so a uint32 3400 does not
        // match an int32 3400.
        EXPECT_EQ(setting.value, c.value);
    }
}

}  // namespace
}  // namespace ov::whip
