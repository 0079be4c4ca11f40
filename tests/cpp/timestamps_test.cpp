// Source timestamps on real buffers: the probes driven through GStreamer's check
// harness, the RTP extension through a real payloader, carrying across a parser
// that merges buffers, and pacing in a running pipeline.

#include <glib/gstdio.h>
#include <gst/check/gstharness.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "gst/caps.hpp"
#include "gst/element.hpp"
#include "media/capture_time_sei.hpp"
#include "media/capture_time_sei_probes.hpp"
#include "media/codec_elements.hpp"
#include "media/received_capture_time.hpp"
#include "media/rtp_timestamp_extension.hpp"
#include "media/source_timestamp.hpp"
#include "media/timestamp_carry.hpp"
#include "media/timestamp_probes.hpp"

namespace ov::media {
namespace {

using gst::BufferPtr;
using gst::CapsPtr;
using gst::ElementPtr;

// GStreamer's "no time" value, the largest uint64_t. The stamping code must never attach it as a
// time, which is why several cases below expect kNone - 1 instead.
constexpr uint64_t kNone = GST_CLOCK_TIME_NONE;
// A nanosecond Unix time with a half-second fraction. Its encodings exercise both the seconds
// field and a nonzero fraction field.
constexpr uint64_t kExample = 1'700'000'000'500'000'000;

// Lets a std::unique_ptr own a harness, so every early return or failed assertion still tears the
// harness down when it leaves scope.
struct HarnessDeleter {
    void operator()(GstHarness* harness) const { gst_harness_teardown(harness); }
};
using Harness = std::unique_ptr<GstHarness, HarnessDeleter>;

// Builds an element or throws the factory's error message. A test then stops with a readable
// reason instead of going on with a null element.
ElementPtr make(const gst::ElementSpec& wanted) {
    auto result = gst::make_element(wanted);
    if (!result) throw std::runtime_error(result.error().message);
    return std::move(result).value();
}

// Links a harness to the element's sink and src pads and fixes the caps of what is pushed. The
// caps string is all that the probes under test see of the format.
Harness harness_on(GstElement* element, const char* caps) {
    Harness harness(gst_harness_new_with_element(element, "sink", "src"));
    gst_harness_set_src_caps_str(harness.get(), caps);
    return harness;
}

// A 16-byte buffer whose contents do not matter. The probes look only at its presentation
// timestamp and its metas.
BufferPtr buffer_with_pts(uint64_t pts) {
    BufferPtr buffer = BufferPtr::take(gst_buffer_new_allocate(nullptr, 16, nullptr));
    GST_BUFFER_PTS(buffer.get()) = pts;
    return buffer;
}

// Attaches a reference-timestamp meta with caps parsed from the string and no duration. The meta
// keeps its own reference to the caps, so dropping the local CapsPtr here does not free them.
void add_meta(GstBuffer* buffer, const char* caps, uint64_t timestamp) {
    const CapsPtr reference = CapsPtr::take(gst_caps_from_string(caps));
    gst_buffer_add_reference_timestamp_meta(buffer, reference.get(), timestamp, kNone);
}

// A meta reduced to its caps text and time, so expected results can be written as literal lists
// and compared in order with operator==.
struct Meta {
    std::string caps;
    uint64_t timestamp;
    bool operator==(const Meta&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Meta& meta) { return out << meta.caps << "@" << meta.timestamp; }

// Lists the buffer's reference-timestamp metas in the order the buffer holds them. state is the
// iterator's cursor and must start null.
std::vector<Meta> metas_of(GstBuffer* buffer) {
    std::vector<Meta> metas;
    gpointer state = nullptr;
    while (GstMeta* meta = gst_buffer_iterate_meta_filtered(buffer, &state, GST_REFERENCE_TIMESTAMP_META_API_TYPE)) {
        const auto* reference = reinterpret_cast<GstReferenceTimestampMeta*>(meta);
        // gst_caps_to_string returns a newly allocated string. The StringPtr frees it once it has
        // been copied into the Meta.
        const gst::StringPtr text = gst::StringPtr::take(gst_caps_to_string(reference->reference));
        metas.push_back({text.get(), reference->timestamp});
    }
    return metas;
}

// Hands the buffer's reference to the harness, expects the push to succeed, and takes ownership of
// the next output. Callers use it only where each input produces one output.
BufferPtr push_and_pull(GstHarness* harness, BufferPtr buffer) {
    EXPECT_EQ(gst_harness_push(harness, buffer.release()), GST_FLOW_OK);
    return BufferPtr::take(gst_harness_pull(harness));
}

// Wall-clock bounds taken independently of the code under test.
uint64_t real_time_floor_ns() { return static_cast<uint64_t>(g_get_real_time()) * 1000; }
// g_get_real_time has microsecond resolution, so the upper bound rounds up to the next
// microsecond. A nanosecond clock read just before this call can lie up to 999 ns past the floor
// of the same microsecond.
uint64_t real_time_ceil_ns() { return (static_cast<uint64_t>(g_get_real_time()) + 1) * 1000; }

// Keeps the message text of warnings only and ignores other levels, so tests can assert exactly
// which warnings appeared and how often.
class CapturingSink : public log::Sink {
public:
    void write(const log::Record& record) noexcept override {
        const std::lock_guard lock(mutex_);
        if (record.level == log::Level::Warn) warnings_.push_back(record.message);
    }
    // Returns a copy taken under the lock, so the test can compare it while streaming threads may
    // still be writing.
    std::vector<std::string> warnings() {
        const std::lock_guard lock(mutex_);
        return warnings_;
    }

private:
    std::mutex mutex_;  // guards warnings_ (streaming threads may log)
    std::vector<std::string> warnings_;
};

// The fixture installs sink_ for one test and uninstalls it in TearDown, which runs before the
// members are destroyed. The logger therefore no longer points at sink_ once sink_ is gone.
class LogCapture : public testing::Test {
protected:
    void SetUp() override { log::install_sink(&sink_); }
    void TearDown() override { log::install_sink(nullptr); }
    CapturingSink sink_;
};

// ---------------------------------------------------------------------------
// The representation

TEST(RtpTimestampExtension, ExampleBytesBothWays) {
    // The bytes are compared as a whole std::array, so any difference in byte order or field
    // layout fails both directions here.
    const std::array<uint8_t, 8> example{0x65, 0x53, 0xF1, 0x00, 0x80, 0x00, 0x00, 0x00};
    EXPECT_EQ(encode_rtp_timestamp(kExample), example);
    EXPECT_EQ(decode_rtp_timestamp(example), kExample);
}

// Each row gives an input, the exact wire bytes, and what decoding those bytes returns. The
// decoded value differs from the input only where seconds beyond 32 bits were dropped.
TEST(RtpTimestampExtension, SecondsWrapFractionsFloorAndDecodeRoundsUp) {
    const struct {
        uint64_t timestamp;
        std::array<uint8_t, 8> bytes;
        uint64_t decoded;
    } cases[] = {
        {0, {0, 0, 0, 0, 0, 0, 0, 0}, 0},
        // Seconds keep their low 32 bits.
        {(uint64_t{1} << 32) * 1'000'000'000 + 5'000'000'000, {0, 0, 0, 5, 0, 0, 0, 0}, 5'000'000'000},
        // 1 ns is 4.29 fraction units: 4 on the wire, and 4 units are read back as 1 ns.
        {1, {0, 0, 0, 0, 0, 0, 0, 4}, 1},
        {999'999'999, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFB}, 999'999'999},
        {kNone - 1, {0x4B, 0x82, 0xFA, 0x09, 0xB5, 0xA5, 0x2C, 0xB0}, 1'266'874'889'709'551'614},
    };
    // The encode check pins the floor of the fraction, and the decode check pins the rounding up
    // that turns 4 units back into 1 ns instead of 0.
    for (const auto& c : cases) {
        EXPECT_EQ(encode_rtp_timestamp(c.timestamp), c.bytes) << c.timestamp;
        EXPECT_EQ(decode_rtp_timestamp(c.bytes), c.decoded) << c.timestamp;
    }
    // Fractions above that of 999 999 999 ns, which no encoding makes, stay in their second.
    const std::array<uint8_t, 8> largest{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // All-ones seconds and fraction must stay inside the last second, giving 2^32 - 1 seconds plus
    // 999 999 999 ns, rather than carrying into a second that 32 bits cannot hold.
    EXPECT_EQ(decode_rtp_timestamp(largest), 4'294'967'295ull * 1'000'000'000 + 999'999'999);
    const std::array<uint8_t, 8> above{0, 0, 0, 7, 0xFF, 0xFF, 0xFF, 0xFC};
    // 0xFFFFFFFC is one unit above the fraction that 999 999 999 ns encodes to in the table. It
    // must still decode inside second 7 rather than reaching 8 000 000 000.
    EXPECT_EQ(decode_rtp_timestamp(above), 7'999'999'999u);
}

// Every nanosecond value within the 32-bit seconds comes back exactly.
TEST(RtpTimestampExtension, EveryNanosecondRoundTrips) {
    // 2^32 seconds in nanoseconds. Values at or above it lose their upper seconds, so exact round
    // trips are only checked below it.
    constexpr uint64_t kSecondsRange = (uint64_t{1} << 32) * 1'000'000'000;
    // Hand-picked values at the start, middle and end of a second, plus the last value below the
    // 32-bit seconds limit, where off-by-one rounding would show first.
    const uint64_t edges[] = {
        0,
        1,
        2,
        3,
        233,
        234,
        499'999'999,
        500'000'000,
        500'000'001,
        999'999'998,
        999'999'999,
        1'000'000'000,
        kExample,
        1'600'000'000'123'456'789,  // came back as ...788 when decoding floored
        1'700'000'000'999'999'999,
        kSecondsRange - 1,
    };
    for (const uint64_t value : edges) {
        EXPECT_EQ(decode_rtp_timestamp(encode_rtp_timestamp(value)), value) << value;
    }
    // The first ten million nanoseconds of a second one by one, and spread samples of the rest.
    uint64_t failures = 0;
    // Failures are counted rather than asserted per value, so a systematic error gives one
    // readable line instead of millions of them.
    for (uint64_t nanos = 0; nanos < 10'000'000; ++nanos) {
        const uint64_t value = 1'700'000'000'000'000'000 + nanos;
        failures += decode_rtp_timestamp(encode_rtp_timestamp(value)) != value;
    }
    // A step of about 1000 s plus an odd number of nanoseconds lands on scattered fractions while
    // walking the whole seconds range, about 4.3 million samples in all.
    for (uint64_t value = 12'345; value < kSecondsRange; value += 1'000'003'171'117) {
        failures += decode_rtp_timestamp(encode_rtp_timestamp(value)) != value;
    }
    EXPECT_EQ(failures, 0u);
}

// The absolute capture time uses the same seconds-and-fraction layout, counted from a different
// epoch. In the example, only the four seconds bytes differ from the RTP extension encoding, and
// the fraction bytes are identical.
TEST(AbsCaptureTime, NtpSecondsCountFrom1900) {
    // 1 700 000 000.5 s after 1970 is 3 908 988 800.5 s after 1900 (0xE8FE6F80).
    const std::array<uint8_t, 8> example{0xE8, 0xFE, 0x6F, 0x80, 0x80, 0x00, 0x00, 0x00};
    EXPECT_EQ(encode_abs_capture_time(kExample), example);
    EXPECT_EQ(decode_abs_capture_time(example), kExample);
}

// source_timestamp ignores metas with caps other than timestamp/x-ntp and x-ntp metas whose time
// is none. It takes the first remaining one even when its caps carry extra fields, so 22 wins over
// the later 33.
TEST(SourceTimestamp, FirstNtpMetaWithATimeCounts) {
    const BufferPtr buffer = buffer_with_pts(0);
    EXPECT_EQ(source_timestamp(buffer.get()), std::nullopt);

    add_meta(buffer.get(), "timestamp/x-unix", 11);
    EXPECT_EQ(source_timestamp(buffer.get()), std::nullopt);
    add_meta(buffer.get(), "timestamp/x-ntp", kNone);  // a foreign meta without a time is skipped
    EXPECT_EQ(source_timestamp(buffer.get()), std::nullopt);
    add_meta(buffer.get(), "timestamp/x-ntp, host=(string)127.0.0.1, port=(int)5004", 22);
    add_meta(buffer.get(), "timestamp/x-ntp", 33);
    EXPECT_EQ(source_timestamp(buffer.get()), 22u);
}

TEST(SourceTimestamp, NoneIsNeverAttached) {
    const BufferPtr buffer = buffer_with_pts(0);
    // Given none, add_source_timestamp stores kNone - 1 instead of skipping, so the buffer still
    // carries a usable source timestamp. Each call appends a meta rather than replacing one.
    add_source_timestamp(buffer.get(), kNone);
    add_source_timestamp(buffer.get(), 7);
    EXPECT_EQ(metas_of(buffer.get()), (std::vector<Meta>{{"timestamp/x-ntp", kNone - 1}, {"timestamp/x-ntp", 7}}));
    const auto* meta = reinterpret_cast<GstReferenceTimestampMeta*>(
        gst_buffer_get_meta(buffer.get(), GST_REFERENCE_TIMESTAMP_META_API_TYPE));
    // The duration is left as none. Only the timestamp field carries meaning for these metas.
    EXPECT_EQ(meta->duration, kNone);
}

TEST(SourceTimestamp, WallClockNowIsTheSystemTime) {
    const uint64_t before = real_time_floor_ns();
    // The bounds come from g_get_real_time, so this only passes when wall_clock_now_ns reads the
    // real-time clock and not a monotonic one.
    const uint64_t now = wall_clock_now_ns();
    const uint64_t after = real_time_ceil_ns();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

// ---------------------------------------------------------------------------
// Stamping probes

TEST(StampFromPts, ValidPresentationTimestampsOnly) {
    const ElementPtr identity = make({"identity", std::nullopt, {}});
    // stamp_from_pts adds an x-ntp meta equal to the buffer's PTS and adds nothing when there is
    // no PTS. It appends next to any meta already present instead of replacing it.
    stamp_from_pts(identity.get());
    const Harness harness = harness_on(identity.get(), "video/x-raw");

    EXPECT_EQ(metas_of(push_and_pull(harness.get(), buffer_with_pts(40'000'000)).get()),
              (std::vector<Meta>{{"timestamp/x-ntp", 40'000'000}}));
    EXPECT_TRUE(metas_of(push_and_pull(harness.get(), buffer_with_pts(kNone)).get()).empty());

    BufferPtr stamped = buffer_with_pts(80'000'000);
    add_meta(stamped.get(), "timestamp/x-ntp", 5);
    // The earlier meta stays first, so source_timestamp on this output still returns 5 and not the
    // PTS.
    EXPECT_EQ(metas_of(push_and_pull(harness.get(), std::move(stamped)).get()),
              (std::vector<Meta>{{"timestamp/x-ntp", 5}, {"timestamp/x-ntp", 80'000'000}}));
}

TEST(StampFromPts, SharedBufferIsCopiedNotChanged) {
    const ElementPtr identity = make({"identity", std::nullopt, {}});
    stamp_from_pts(identity.get());
    const Harness harness = harness_on(identity.get(), "video/x-raw");
    const BufferPtr kept = buffer_with_pts(40'000'000);
    const BufferPtr out = push_and_pull(harness.get(), kept);  // we still hold a reference
    EXPECT_EQ(source_timestamp(out.get()), 40'000'000u);
    // The test's own reference made the buffer unwritable inside the element, so the meta went
    // onto a copy and the original stayed as it was.
    EXPECT_TRUE(metas_of(kept.get()).empty());
}

TEST(StampFromStart, StartPlusPresentationTimestampSaturatingBelowNone) {
    const struct {
        uint64_t start;
        uint64_t pts;
        uint64_t expected;
    } cases[] = {
        {5'000'000'000, 40'000'000, 5'040'000'000},
        {5'000'000'000, kNone, 5'000'000'000},
        {kNone - 3, 1, kNone - 2},
        {kNone - 2, 1, kNone - 1},  // would reach "none"
        {kNone - 10, 100, kNone - 1},  // would wrap around
        {kNone, kNone, kNone - 1},  // the start value alone is "none"
    };
    for (const auto& c : cases) {
        // Each row needs a fresh element and harness, because the start value is fixed when the
        // probe is installed.
        const ElementPtr identity = make({"identity", std::nullopt, {}});
        // stamp_from_start adds start and PTS, treats a missing PTS as zero, and clamps the sum to
        // kNone - 1. The result can then neither equal none nor wrap: kNone - 10 plus 100 gives
        // kNone - 1.
        stamp_from_start(identity.get(), c.start);
        const Harness harness = harness_on(identity.get(), "video/x-raw");
        EXPECT_EQ(metas_of(push_and_pull(harness.get(), buffer_with_pts(c.pts)).get()),
                  (std::vector<Meta>{{"timestamp/x-ntp", c.expected}}))
            << c.start << " + " << c.pts;
    }

    const ElementPtr identity = make({"identity", std::nullopt, {}});
    stamp_from_start(identity.get(), 5'000'000'000);
    const Harness harness = harness_on(identity.get(), "video/x-raw");
    BufferPtr stamped = buffer_with_pts(0);
    add_meta(stamped.get(), "timestamp/x-ntp", 9);
    // Unlike stamp_from_pts, stamp_from_start leaves a buffer that already has a source timestamp
    // as it is and adds nothing.
    EXPECT_EQ(metas_of(push_and_pull(harness.get(), std::move(stamped)).get()),
              (std::vector<Meta>{{"timestamp/x-ntp", 9}}));
}

using StampWallClockFallback = LogCapture;

TEST_F(StampWallClockFallback, WarnsOncePerInstallation) {
    const std::string warning =
        "send_frame called without timestamp_ns — falling back to wall clock. Pass timestamp_ns to send_frame for "
        "accurate timestamps.";
    const ElementPtr first = make({"identity", std::nullopt, {}});
    // true turns on the warning. Buffers without a source timestamp get the wall-clock time either
    // way.
    stamp_wall_clock_fallback(first.get(), true);
    const Harness harness = harness_on(first.get(), "video/x-raw");

    // A buffer that has a source timestamp is left alone and does not use up the warning.
    BufferPtr stamped = buffer_with_pts(0);
    add_meta(stamped.get(), "timestamp/x-ntp", 3);
    EXPECT_EQ(metas_of(push_and_pull(harness.get(), std::move(stamped)).get()),
              (std::vector<Meta>{{"timestamp/x-ntp", 3}}));
    EXPECT_TRUE(sink_.warnings().empty());

    // Each of three unstamped buffers gets one wall-clock time within the bounds read around its
    // push, yet the warning below appears only once for the three.
    for (int i = 0; i < 3; ++i) {
        const uint64_t before = real_time_floor_ns();
        const BufferPtr out = push_and_pull(harness.get(), buffer_with_pts(kNone));
        const uint64_t after = real_time_ceil_ns();
        ASSERT_EQ(metas_of(out.get()).size(), 1u);
        EXPECT_GE(*source_timestamp(out.get()), before);
        EXPECT_LE(*source_timestamp(out.get()), after);
    }
    EXPECT_EQ(sink_.warnings(), std::vector<std::string>{warning});

    // A rebuilt pipeline has fresh probes and reports once more.
    const ElementPtr second = make({"identity", std::nullopt, {}});
    stamp_wall_clock_fallback(second.get(), true);
    const Harness second_harness = harness_on(second.get(), "video/x-raw");
    // These buffers have a PTS of 0 but no meta. The fallback still stamps them and warns, so a
    // PTS does not count as a source timestamp here.
    push_and_pull(second_harness.get(), buffer_with_pts(0));
    push_and_pull(second_harness.get(), buffer_with_pts(0));
    EXPECT_EQ(sink_.warnings(), (std::vector<std::string>{warning, warning}));
}

TEST_F(StampWallClockFallback, SilentWithoutTheWarnOption) {
    const ElementPtr identity = make({"identity", std::nullopt, {}});
    // false stamps in the same way but logs no warning.
    stamp_wall_clock_fallback(identity.get(), false);
    const Harness harness = harness_on(identity.get(), "video/x-raw");
    EXPECT_TRUE(source_timestamp(push_and_pull(harness.get(), buffer_with_pts(0)).get()));
    EXPECT_TRUE(sink_.warnings().empty());
}

TEST(Probes, MissingPadIsAnInternalFault) {
    const ElementPtr source = make({"videotestsrc", std::nullopt, {}});
    const ElementPtr sink = make({"fakesink", std::nullopt, {}});
    // fakesink has only a sink pad and videotestsrc only a src pad, so each call asks for a pad
    // the element does not have and must throw instead of going on silently.
    EXPECT_THROW(stamp_from_pts(sink.get()), InternalFault);
    EXPECT_THROW(pace_realtime(sink.get()), InternalFault);
    EXPECT_THROW(carry_timestamps(source.get()), InternalFault);
    EXPECT_THROW(write_rtp_timestamp_extension(source.get(), false), InternalFault);
}

// ---------------------------------------------------------------------------
// The RTP timestamp extension on real packets

BufferPtr rtp_packet(std::vector<uint8_t> extension, uint8_t id = kRtpTimestampExtensionId) {
    // An RTP packet with a 12-byte payload, no padding or CSRCs, and payload type 96. A non-empty
    // extension is stored as one one-byte-header element under id, which defaults to the timestamp
    // extension's identifier.
    BufferPtr packet = BufferPtr::take(gst_rtp_buffer_new_allocate(12, 0, 0));
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    EXPECT_TRUE(gst_rtp_buffer_map(packet.get(), GST_MAP_READWRITE, &rtp));
    gst_rtp_buffer_set_payload_type(&rtp, 96);
    if (!extension.empty()) {
        EXPECT_TRUE(gst_rtp_buffer_add_extension_onebyte_header(&rtp, id, extension.data(), extension.size()));
    }
    gst_rtp_buffer_unmap(&rtp);
    return packet;
}

// What a test sees of a packet's header extension: the profile word, the bytes under the timestamp
// identifier, and whether any other identifier is present.
struct Extension {
    uint16_t profile = 0;  // 0xBEDE for one-byte header extensions
    std::vector<uint8_t> timestamp;  // the data of identifier 1
    bool other_ids = false;
};

// Reads the extension without changing the packet. A buffer that does not map as RTP is recorded
// as a test failure and yields an empty result.
Extension extension_of(GstBuffer* packet) {
    Extension found;
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(packet, GST_MAP_READ, &rtp)) {
        ADD_FAILURE() << "not an RTP packet";
        return found;
    }
    gpointer data = nullptr;
    guint words = 0;
    if (gst_rtp_buffer_get_extension_data(&rtp, &found.profile, &data, &words)) {
        gpointer bytes = nullptr;
        guint size = 0;
        if (gst_rtp_buffer_get_extension_onebyte_header(&rtp, kRtpTimestampExtensionId, 0, &bytes, &size)) {
            found.timestamp.assign(static_cast<uint8_t*>(bytes), static_cast<uint8_t*>(bytes) + size);
        }
        // One-byte header identifiers run from 1 to 14, so this loop checks every usable
        // identifier other than the timestamp's own.
        for (uint8_t id = 2; id < 15; ++id) {
            found.other_ids |= gst_rtp_buffer_get_extension_onebyte_header(&rtp, id, 0, &bytes, &size);
        }
    }
    gst_rtp_buffer_unmap(&rtp);
    return found;
}

TEST(ReadRtpTimestampExtension, ExtensionValueElseWallClockNow) {
    const auto example = encode_rtp_timestamp(kExample);
    // Eight valid bytes followed by four more, to show that only the first eight are read.
    std::vector<uint8_t> longer(example.begin(), example.end());
    longer.insert(longer.end(), {1, 2, 3, 4});
    const struct {
        const char* what;
        BufferPtr packet;
        std::optional<uint64_t> expected;  // none: wall-clock now
    } cases[] = {
        {"8-byte extension", rtp_packet({example.begin(), example.end()}), kExample},
        {"longer extension: its first 8 bytes", rtp_packet(longer), kExample},
        {"4-byte extension", rtp_packet({0x65, 0x53, 0xF1, 0x00}), std::nullopt},
        {"extension of another identifier", rtp_packet({example.begin(), example.end()}, 2), std::nullopt},
        {"no extension", rtp_packet({}), std::nullopt},
        {"not an RTP packet", buffer_with_pts(0), std::nullopt},
    };
    for (const auto& c : cases) {
        const ElementPtr identity = make({"identity", std::nullopt, {}});
        // In every row the reader leaves exactly one source timestamp. It uses the decoded value
        // when the timestamp identifier holds at least 8 bytes, and the wall-clock time of arrival
        // otherwise, including for a buffer that is not RTP.
        read_rtp_timestamp_extension(identity.get());
        const Harness harness = harness_on(identity.get(), "application/x-rtp");
        const uint64_t before = real_time_floor_ns();
        const BufferPtr out = push_and_pull(harness.get(), c.packet);
        const uint64_t after = real_time_ceil_ns();
        ASSERT_EQ(metas_of(out.get()).size(), 1u) << c.what;
        const uint64_t value = *source_timestamp(out.get());
        if (c.expected) {
            EXPECT_EQ(value, *c.expected) << c.what;
        } else {
            EXPECT_GE(value, before) << c.what;
            EXPECT_LE(value, after) << c.what;
        }
    }
}

// A WHEP source's packets: the absolute capture time under the identifier the
// answer accepted wins; otherwise a sender report's time (from 1900) is moved
// to the Unix epoch, and one before 1970 is dropped.
TEST(ReadReceivedCaptureTimes, AbsCaptureTimeElseRebasedSenderReport) {
    // The number of seconds between the 1900 and 1970 epochs, in nanoseconds. A sender report's
    // time minus this gives a Unix time, so kNtpOffset + 5 becomes 5.
    constexpr uint64_t kNtpOffset = 2'208'988'800ull * GST_SECOND;
    const auto abs = encode_abs_capture_time(kExample);
    // Gives a packet the x-ntp meta that a sender report would produce, with its time still
    // counted from 1900.
    const auto with_report = [](BufferPtr packet, uint64_t ntp) {
        add_meta(packet.get(), "timestamp/x-ntp", ntp);
        return packet;
    };
    const struct {
        const char* what;
        std::optional<uint8_t> announced;
        BufferPtr packet;
        std::vector<Meta> expected;
    } cases[] = {
        {"extension under the announced id", 3, rtp_packet({abs.begin(), abs.end()}, 3),
         {{"timestamp/x-ntp", kExample}}},
        {"extension wins over a report", 3, with_report(rtp_packet({abs.begin(), abs.end()}, 3), kNtpOffset + 5),
         {{"timestamp/x-ntp", kExample}}},
        {"extension under another id", 4, with_report(rtp_packet({abs.begin(), abs.end()}, 3), kNtpOffset + 5),
         {{"timestamp/x-ntp", 5}}},
        {"no id announced: the report", std::nullopt, with_report(rtp_packet({abs.begin(), abs.end()}, 3), kNtpOffset + 5),
         {{"timestamp/x-ntp", 5}}},
        {"report before 1970: dropped", std::nullopt, with_report(rtp_packet({}), kNtpOffset - 1), {}},
        {"neither", 3, rtp_packet({}), {}},
    };
    for (const auto& c : cases) {
        const ElementPtr identity = make({"identity", std::nullopt, {}});
        const ElementPtr webrtcbin = make({"identity", std::nullopt, {}});  // any object holds the identifier
        // The reader finds the announced identifier on the second object. Announcing after the
        // reader is installed still takes effect, as the rows with an identifier show.
        read_received_capture_times(gst::required_pad(identity.get(), "sink").get(), webrtcbin.get());
        if (c.announced) announce_abs_capture_time(webrtcbin.get(), *c.announced);
        const Harness harness = harness_on(identity.get(), "application/x-rtp");
        // A valid extension replaces the report's meta rather than adding to it, and a report time
        // before 1970 leaves the packet with no meta at all.
        EXPECT_EQ(metas_of(push_and_pull(harness.get(), c.packet).get()), c.expected) << c.what;
    }
}

TEST(WriteRtpTimestampExtension, ReplacesExtensionDataAndLeavesOtherBuffersAlone) {
    const ElementPtr identity = make({"identity", std::nullopt, {}});
    // false keeps the RTP timestamps as they arrive. The extension data the packet brought is
    // replaced, not kept alongside.
    write_rtp_timestamp_extension(identity.get(), false);
    const Harness harness = harness_on(identity.get(), "application/x-rtp");

    // The packet arrives with unrelated bytes under id 3. The writer must drop them and leave only
    // the timestamp under its own id, in the one-byte-header profile.
    BufferPtr packet = rtp_packet({9, 9, 9}, 3);
    add_meta(packet.get(), "timestamp/x-ntp", kExample);
    const Extension written = extension_of(push_and_pull(harness.get(), std::move(packet)).get());
    EXPECT_EQ(written.profile, 0xBEDE);
    EXPECT_EQ(written.timestamp, (std::vector<uint8_t>{0x65, 0x53, 0xF1, 0x00, 0x80, 0x00, 0x00, 0x00}));
    EXPECT_FALSE(written.other_ids);

    // A buffer that is not RTP must pass with its bytes untouched.
    const std::vector<uint8_t> payload{1, 2, 3, 4, 5};
    BufferPtr plain = BufferPtr::take(gst_buffer_new_memdup(payload.data(), payload.size()));
    const BufferPtr out = push_and_pull(harness.get(), std::move(plain));
    std::vector<uint8_t> bytes(gst_buffer_get_size(out.get()));
    gst_buffer_extract(out.get(), 0, bytes.data(), bytes.size());
    EXPECT_EQ(bytes, payload);
}

// What WebRTC receivers read: our identifier-1 extension gives way to the
// absolute capture time under the negotiated identifier.
TEST(WriteAbsCaptureTime, SwapsOurExtensionForTheNegotiatedOne) {
    const ElementPtr identity = make({"identity", std::nullopt, {}});
    write_rtp_timestamp_extension(identity.get(), false);
    // The second writer is given id 3. The expected packet has nothing under id 1 and has the
    // 1900-based encoding of kExample under id 3.
    write_abs_capture_time(gst::required_pad(identity.get(), "src").get(), 3);
    const Harness harness = harness_on(identity.get(), "application/x-rtp");

    BufferPtr packet = rtp_packet({9, 9, 9}, 3);
    add_meta(packet.get(), "timestamp/x-ntp", kExample);
    const BufferPtr out = push_and_pull(harness.get(), std::move(packet));
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    ASSERT_TRUE(gst_rtp_buffer_map(out.get(), GST_MAP_READ, &rtp));
    gpointer data = nullptr;
    guint size = 0;
    EXPECT_FALSE(gst_rtp_buffer_get_extension_onebyte_header(&rtp, 1, 0, &data, &size));
    ASSERT_TRUE(gst_rtp_buffer_get_extension_onebyte_header(&rtp, 3, 0, &data, &size));
    const std::vector<uint8_t> bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    gst_rtp_buffer_unmap(&rtp);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0xE8, 0xFE, 0x6F, 0x80, 0x80, 0x00, 0x00, 0x00}));
}

// An H.264 elementary stream made by ffmpeg, as bytes and as access units.
class H264Stream : public testing::Test {
protected:
    // Runs once for the suite. It makes a temporary directory and has the ffmpeg command-line tool
    // write ten 320x240 frames, with a key frame every five and no B-frames, as raw H.264.
    static void SetUpTestSuite() {
        const gst::StringPtr dir = gst::StringPtr::take(g_dir_make_tmp("ov-timestamps-XXXXXX", nullptr));
        if (!dir) return;
        directory_ = dir.get();
        const std::string path = directory_ + "/stream.h264";
        const std::string command =
            "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=10 -frames:v 10 "
            "-c:v libx264 -g 5 -bf 0 -pix_fmt yuv420p -f h264 '" + path + "'";
        // A nonzero exit status, including the one given when ffmpeg cannot run at all, leaves
        // bytes_ empty, so SetUp skips every test in the suite.
        if (std::system(command.c_str()) != 0) return;
        std::ifstream in(path, std::ios::binary);
        bytes_.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Does nothing when no directory was made. Otherwise it removes the stream file first, because
    // g_rmdir only removes an empty directory.
    static void TearDownTestSuite() {
        if (directory_.empty()) return;
        std::remove((directory_ + "/stream.h264").c_str());
        g_rmdir(directory_.c_str());
    }
    void SetUp() override {
        if (bytes_.empty()) GTEST_SKIP() << "ffmpeg with libx264 could not make the H.264 test stream";
    }

    // Copies at most size bytes starting at offset, so the last piece of the stream may be
    // shorter. offset must be at most bytes_.size().
    static BufferPtr chunk(size_t offset, size_t size) {
        size = std::min(size, bytes_.size() - offset);
        return BufferPtr::take(gst_buffer_new_memdup(bytes_.data() + offset, size));
    }

    // The stream cut into access units by h264parse.
    static std::vector<BufferPtr> access_units() {
        // Sink caps with alignment=au make h264parse give out whole access units. The EOS event
        // makes it flush the unit it is still holding, so all ten come out.
        const ElementPtr parser = make({"h264parse", std::nullopt, {}});
        const Harness harness(gst_harness_new_with_element(parser.get(), "sink", "src"));
        gst_harness_set_sink_caps_str(harness.get(), "video/x-h264, stream-format=byte-stream, alignment=au");
        gst_harness_set_src_caps_str(harness.get(), "video/x-h264, stream-format=byte-stream");
        EXPECT_EQ(gst_harness_push(harness.get(), chunk(0, bytes_.size()).release()), GST_FLOW_OK);
        EXPECT_TRUE(gst_harness_push_event(harness.get(), gst_event_new_eos()));
        std::vector<BufferPtr> units;
        while (GstBuffer* unit = gst_harness_try_pull(harness.get())) units.push_back(BufferPtr::take(unit));
        return units;
    }

    // Shared by every test in the suite and filled once by SetUpTestSuite.
    static inline std::string directory_;
    static inline std::string bytes_;
};

// Returns the packet's 32-bit RTP timestamp, or 0 for a buffer that does not map as RTP.
uint32_t rtp_time_of(GstBuffer* packet) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(packet, GST_MAP_READ, &rtp)) return 0;
    const uint32_t time = gst_rtp_buffer_get_timestamp(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    return time;
}

// Drains every buffer the harness has ready without blocking, since one input may become several
// packets or none.
std::vector<BufferPtr> pull_all(GstHarness* harness) {
    std::vector<BufferPtr> out;
    while (GstBuffer* buffer = gst_harness_try_pull(harness)) out.push_back(BufferPtr::take(buffer));
    return out;
}

// Payloader with the writer, then a plain element with the reader: what a
// receiver reads back is what the sender's input carried.
TEST_F(H264Stream, ExtensionRoundTripThroughARealPayloader) {
    auto units = access_units();
    ASSERT_EQ(units.size(), 10u);

    const ElementPtr bin = gst::make_bin();
    auto made = make_payloader(Codec::H264);
    ASSERT_TRUE(made.ok()) << made.error().message;
    const ElementPtr payloader = std::move(made).value();
    gst::set_property(payloader.get(), "mtu", 400u);  // key frames span several packets (a buffer list)
    const ElementPtr reader = make({"identity", std::nullopt, {}});
    const ElementPtr chain[] = {payloader, reader};
    ASSERT_FALSE(gst::add_elements(bin.get(), chain));
    ASSERT_FALSE(gst::link_chain(chain));
    // The payloader's sink pad and the reader's src pad become the bin's pads, so the harness
    // drives the two-element chain as if it were one element.
    ASSERT_FALSE(gst::expose_pad(bin.get(), gst::required_pad(payloader.get(), "sink").get()));
    ASSERT_FALSE(gst::expose_pad(bin.get(), gst::required_pad(reader.get(), "src").get()));
    write_rtp_timestamp_extension(payloader.get(), false);
    // The reader sets each packet's source timestamp from the bytes the writer put on the wire, so
    // the check below compares what went into the payloader with what a receiver decodes.
    read_rtp_timestamp_extension(reader.get());

    const Harness harness = harness_on(bin.get(), "video/x-h264, stream-format=byte-stream, alignment=au");
    size_t packets = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        BufferPtr unit = BufferPtr::take(gst_buffer_copy(units[i].get()));
        // PTS and capture time both step by 100 ms per unit, so the expected time of every packet
        // follows from its unit index: unit 3 expects kExample + 300 ms.
        GST_BUFFER_PTS(unit.get()) = i * 100'000'000;
        const uint64_t captured = kExample + i * 100'000'000;
        add_meta(unit.get(), "timestamp/x-ntp", captured);
        ASSERT_EQ(gst_harness_push(harness.get(), unit.release()), GST_FLOW_OK);
        for (const auto& packet : pull_all(harness.get())) {
            ++packets;
            EXPECT_EQ(source_timestamp(packet.get()), captured) << "unit " << i;
            EXPECT_EQ(extension_of(packet.get()).timestamp.size(), 8u);
        }
    }
    // More packets than units shows that at least one unit was split, so the fragments of split
    // units were checked too.
    EXPECT_GT(packets, units.size());

    // An input without a source timestamp is sent with the time it was packed.
    BufferPtr unstamped = BufferPtr::take(gst_buffer_copy(units[1].get()));
    const uint64_t before = real_time_floor_ns();
    ASSERT_EQ(gst_harness_push(harness.get(), unstamped.release()), GST_FLOW_OK);
    const uint64_t after = real_time_ceil_ns();
    const auto out = pull_all(harness.get());
    ASSERT_FALSE(out.empty());
    for (const auto& packet : out) {
        // With no meta on the input, the writer uses the wall-clock time of packing, and the
        // reader returns it within the bounds read around the push.
        const uint64_t received = *source_timestamp(packet.get());
        EXPECT_GE(received, before);
        EXPECT_LE(received, after);
    }
}

// Live sources let capture times drive the RTP clock; the packets' RTP
// timestamps then advance with the source timestamps, not the running time.
TEST_F(H264Stream, RewriteMakesRtpTimeFollowSourceTimestamps) {
    auto units = access_units();
    ASSERT_GE(units.size(), 2u);
    for (const bool rewrite : {false, true}) {
        auto made = make_payloader(Codec::H264);
        ASSERT_TRUE(made.ok()) << made.error().message;
        const ElementPtr payloader = std::move(made).value();
        write_rtp_timestamp_extension(payloader.get(), rewrite);
        const Harness harness = harness_on(payloader.get(), "video/x-h264, stream-format=byte-stream, alignment=au");
        std::vector<uint32_t> rtp_times;
        for (size_t i = 0; i < 2; ++i) {
            BufferPtr unit = BufferPtr::take(gst_buffer_copy(units[i].get()));
            GST_BUFFER_PTS(unit.get()) = i * 40'000'000;  // 40 ms apart in running time
            add_meta(unit.get(), "timestamp/x-ntp", kExample + i * 100'000'000);  // captured 100 ms apart
            ASSERT_EQ(gst_harness_push(harness.get(), unit.release()), GST_FLOW_OK);
            const auto packets = pull_all(harness.get());
            ASSERT_FALSE(packets.empty());
            rtp_times.push_back(rtp_time_of(packets.back().get()));
        }
        // At the 90 kHz RTP clock of video, 40 ms of running time is 3600 ticks and 100 ms of
        // capture time is 9000 ticks. The rewrite flag decides which of the two drives the RTP
        // timestamps.
        EXPECT_EQ(rtp_times[1] - rtp_times[0], rewrite ? 9000u : 3600u) << "rewrite " << rewrite;
    }
}

// ---------------------------------------------------------------------------
// Carrying metas across elements that make new buffers

// h264parse fed with the stream cut into pieces merges several pieces into
// one access unit: each output carries the metas of the latest input.
TEST_F(H264Stream, CarriedAcrossAParserThatMergesBuffers) {
    auto made = make_parser(Codec::H264);
    ASSERT_TRUE(made.ok()) << made.error().message;
    const ElementPtr parser = std::move(made).value();
    // Each parser output gets the metas of the latest input pushed before it came out, even when
    // the unit it holds began in earlier pieces.
    carry_timestamps(parser.get());
    const Harness harness = harness_on(parser.get(), "video/x-h264, stream-format=byte-stream");

    constexpr size_t kPiece = 700;
    size_t pieces = 0;
    size_t outputs = 0;
    std::vector<Meta> latest;
    for (size_t offset = 0; offset < bytes_.size(); offset += kPiece, ++pieces) {
        BufferPtr piece = chunk(offset, kPiece);
        // Each piece gets an x-ntp and an x-unix meta with per-piece values. The checks therefore
        // also show that metas of any caps are carried, in their order.
        latest = {{"timestamp/x-ntp", kExample + pieces}, {"timestamp/x-unix", 1000 + pieces}};
        for (const auto& meta : latest) add_meta(piece.get(), meta.caps.c_str(), meta.timestamp);
        ASSERT_EQ(gst_harness_push(harness.get(), piece.release()), GST_FLOW_OK);
        for (const auto& unit : pull_all(harness.get())) {
            ++outputs;
            EXPECT_EQ(metas_of(unit.get()), latest) << "output " << outputs << " after piece " << pieces;
        }
    }
    // EOS flushes the last unit, which still carries the metas of the last piece.
    ASSERT_TRUE(gst_harness_push_event(harness.get(), gst_event_new_eos()));
    for (const auto& unit : pull_all(harness.get())) {
        ++outputs;
        EXPECT_EQ(metas_of(unit.get()), latest);
    }
    EXPECT_EQ(outputs, 10u);
    EXPECT_GT(pieces, outputs);  // pieces were merged
}

TEST(CarryTimestamps, ElementsThatPassMetasDoNotMultiplyThem) {
    // Three carrying elements in a row, the middle one on its "video_sink" pad.
    const ElementPtr bin = gst::make_bin();
    const ElementPtr chain[] = {make({"videoconvert", std::nullopt, {}}), make({"timeoverlay", std::nullopt, {}}),
                                make({"videoscale", std::nullopt, {}})};
    ASSERT_FALSE(gst::add_elements(bin.get(), chain));
    ASSERT_FALSE(gst::link_chain(chain));
    ASSERT_FALSE(gst::expose_pad(bin.get(), gst::required_pad(chain[0].get(), "sink").get()));
    ASSERT_FALSE(gst::expose_pad(bin.get(), gst::required_pad(chain[2].get(), "src").get()));
    // Every element in the chain carries metas. If one added the carried metas on top of those the
    // buffer already held, the output would have duplicates, so exactly the input's two are
    // expected.
    for (const auto& element : chain) carry_timestamps(element.get());

    const Harness harness =
        harness_on(bin.get(), "video/x-raw, format=I420, width=64, height=48, framerate=10/1");
    BufferPtr frame = BufferPtr::take(gst_buffer_new_allocate(nullptr, 64 * 48 * 3 / 2, nullptr));
    GST_BUFFER_PTS(frame.get()) = 0;
    const std::vector<Meta> metas{{"timestamp/x-ntp", kExample}, {"timestamp/x-unix", 5}};
    for (const auto& meta : metas) add_meta(frame.get(), meta.caps.c_str(), meta.timestamp);
    EXPECT_EQ(metas_of(push_and_pull(harness.get(), std::move(frame)).get()), metas);

    // An input without metas empties the carry list: nothing is added.
    BufferPtr bare = BufferPtr::take(gst_buffer_new_allocate(nullptr, 64 * 48 * 3 / 2, nullptr));
    GST_BUFFER_PTS(bare.get()) = 100'000'000;
    EXPECT_TRUE(metas_of(push_and_pull(harness.get(), std::move(bare)).get()).empty());
}

// The carry on its own: each output takes the metas of the input with its
// presentation timestamp, whatever order the outputs come in.
TEST(TimestampCarry, OutputsInAnyOrderFindTheirOwnInput) {
    // From the table: SamePts picks the input with the output's exact time, or else the latest
    // input. Nearest falls back to the closest remembered time and takes the earlier one on a tie,
    // so 140 ms gives input 3 rather than 4.
    TimestampCarry same(CarryMatch::SamePts);
    TimestampCarry nearest(CarryMatch::Nearest);
    for (uint64_t i = 0; i < 6; ++i) {
        BufferPtr input = buffer_with_pts(0);
        add_meta(input.get(), "timestamp/x-ntp", kExample + i);
        // Each input buffer is dropped at the end of its iteration, so the carry must keep what it
        // needs of the metas itself.
        same.remember(i * 40'000'000, input.get());
        nearest.remember(i * 40'000'000, input.get());
    }
    const struct {
        uint64_t output_time;
        uint64_t same_time;  // the source timestamp each match gives it
        uint64_t nearest;
    } cases[] = {
        {3 * 40'000'000, kExample + 3, kExample + 3},
        {0, kExample, kExample},
        {5 * 40'000'000, kExample + 5, kExample + 5},
        {1 * 40'000'000, kExample + 1, kExample + 1},
        // No time: the latest input, as before.
        {kNone, kExample + 5, kExample + 5},
        // A time no input had: the latest input, or the nearest one.
        {130'000'000, kExample + 5, kExample + 3},
        {150'000'000, kExample + 5, kExample + 4},
        {140'000'000, kExample + 5, kExample + 3},  // halfway: the earlier one
        {1'000'000'000, kExample + 5, kExample + 5},
    };
    for (const auto& c : cases) {
        BufferPtr output = buffer_with_pts(0);
        // replace_on removes the output's existing metas before adding, which is why the same
        // buffer can take the Nearest result next and still hold a single meta.
        same.metas_for(c.output_time).replace_on(output.get());
        EXPECT_EQ(metas_of(output.get()), (std::vector<Meta>{{"timestamp/x-ntp", c.same_time}})) << c.output_time;
        nearest.metas_for(c.output_time).replace_on(output.get());
        EXPECT_EQ(metas_of(output.get()), (std::vector<Meta>{{"timestamp/x-ntp", c.nearest}})) << c.output_time;
    }
}

// Inputs evicted from the ring are forgotten: an output older than every
// remembered input gets the latest input's metas, never a stale entry.
TEST(TimestampCarry, RemembersOnlyTheLatestInputs) {
    // It remembers kCapacity + 10 inputs, so the first ten are pushed out of the ring.
    TimestampCarry carry(CarryMatch::SamePts);
    const uint64_t inputs = TimestampCarry::kCapacity + 10;
    for (uint64_t i = 0; i < inputs; ++i) {
        BufferPtr input = buffer_with_pts(0);
        add_meta(input.get(), "timestamp/x-ntp", kExample + i);
        carry.remember(i * 40'000'000, input.get());
    }
    const uint64_t oldest_kept = inputs - TimestampCarry::kCapacity;
    BufferPtr kept = buffer_with_pts(0);
    carry.metas_for(oldest_kept * 40'000'000).replace_on(kept.get());
    EXPECT_EQ(source_timestamp(kept.get()), kExample + oldest_kept);
    BufferPtr evicted = buffer_with_pts(0);
    // One step older than every kept input matches nothing that is kept. The carry falls back to
    // the latest input and must not return the evicted entry.
    carry.metas_for((oldest_kept - 1) * 40'000'000).replace_on(evicted.get());
    EXPECT_EQ(source_timestamp(evicted.get()), kExample + inputs - 1);
}

// Ten minutes at 30 frames per second through a carrying element: every
// input has caps of its own, and no more of them stay alive than the ring
// holds, so memory stays flat however long a stream runs.
TEST(CarryTimestamps, TenMinutesOfFramesKeepMemoryFlat) {
    const ElementPtr identity = make({"identity", std::nullopt, {}});
    carry_timestamps(identity.get());
    const Harness harness = harness_on(identity.get(), "video/x-raw");

    std::atomic<uint64_t> released{0};
    // A weak-ref callback that counts freed caps. Each frame gets new caps, so created minus freed
    // is the number of frames whose metas are still referenced somewhere.
    const auto count_release = [](gpointer counter, GstMiniObject*) {
        static_cast<std::atomic<uint64_t>*>(counter)->fetch_add(1);
    };
    constexpr uint64_t kFrames = 10 * 60 * 30;
    uint64_t most_alive = 0;
    for (uint64_t i = 0; i < kFrames; ++i) {
        BufferPtr frame = buffer_with_pts(i * 33'333'333);
        GstCaps* reference = gst_caps_new_empty_simple("timestamp/x-ntp");
        gst_mini_object_weak_ref(GST_MINI_OBJECT_CAST(reference), count_release, &released);
        gst_buffer_add_reference_timestamp_meta(frame.get(), reference, kExample + i, kNone);
        // Drops the test's reference, so only metas keep the caps alive and freeing the last such
        // meta triggers the count.
        gst_caps_unref(reference);
        const BufferPtr out = push_and_pull(harness.get(), std::move(frame));
        ASSERT_EQ(source_timestamp(out.get()), kExample + i);
        // After frame i, i + 1 caps have been made. Subtracting those freed gives how many remain
        // alive, and the largest such value is checked below.
        most_alive = std::max(most_alive, i + 1 - released.load());
    }
    // The bound does not depend on kFrames, which is 18 000 here, so any growth with stream length
    // fails.
    EXPECT_LE(most_alive, TimestampCarry::kCapacity + 2);
}

// A real encoder with look-ahead holds frames back and gives them out after
// later ones went in: each output still carries the metas of its own input.
TEST(CarryTimestamps, EncoderWithLookAheadGivesEachOutputItsOwnInput) {
    // The HighQuality profile is used because the check below needs an encoder that holds frames
    // back, and the test verifies that it did.
    auto made = make_encoder(Codec::H264, 1000, EncoderProfile::HighQuality);
    ASSERT_TRUE(made.ok()) << made.error().message;
    const ElementPtr encoder = std::move(made).value();
    carry_timestamps(encoder.get());
    const Harness harness = harness_on(encoder.get(), "video/x-raw, format=I420, width=64, height=48, framerate=25/1");

    constexpr uint64_t kFrames = 40;
    constexpr uint64_t kInterval = 40'000'000;
    const auto metas_of_input = [](uint64_t i) {
        return std::vector<Meta>{{"timestamp/x-ntp", kExample + i * 1000 + 7}, {"timestamp/x-unix", 100 + i}};
    };
    std::vector<BufferPtr> outputs;
    size_t before_end = 0;
    for (uint64_t i = 0; i < kFrames; ++i) {
        BufferPtr frame = BufferPtr::take(gst_buffer_new_allocate(nullptr, 64 * 48 * 3 / 2, nullptr));
        // Each frame gets a different fill value, so the encoder sees changing content rather than
        // one frame repeated.
        gst_buffer_memset(frame.get(), 0, static_cast<uint8_t>(i * 6), 64 * 48 * 3 / 2);
        GST_BUFFER_PTS(frame.get()) = i * kInterval;
        GST_BUFFER_DURATION(frame.get()) = kInterval;
        for (const auto& meta : metas_of_input(i)) add_meta(frame.get(), meta.caps.c_str(), meta.timestamp);
        ASSERT_EQ(gst_harness_push(harness.get(), frame.release()), GST_FLOW_OK);
        for (auto& out : pull_all(harness.get())) outputs.push_back(std::move(out));
    }
    before_end = outputs.size();
    ASSERT_TRUE(gst_harness_push_event(harness.get(), gst_event_new_eos()));
    for (auto& out : pull_all(harness.get())) outputs.push_back(std::move(out));

    EXPECT_LT(before_end, kFrames) << "the encoder held nothing back: the test proves nothing";
    ASSERT_EQ(outputs.size(), kFrames);
    // The encoder may shift its timestamps together with its segment: compare running times.
    const gst::EventPtr event = gst::EventPtr::take(gst_pad_get_sticky_event(harness->sinkpad, GST_EVENT_SEGMENT, 0));
    ASSERT_TRUE(event);
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event.get(), &segment);
    for (const auto& out : outputs) {
        ASSERT_TRUE(GST_BUFFER_PTS_IS_VALID(out.get()));
        // The running time divided by the 40 ms interval recovers the input index, so an output at
        // 120 ms must carry the metas of input 3.
        const uint64_t input = gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(out.get())) / kInterval;
        EXPECT_EQ(metas_of(out.get()), metas_of_input(input)) << "output with the time of input " << input;
    }
}

// A rate converter repeats and drops frames and stamps its own times. The
// input each output came from is known by its content (one byte value per
// input); its metas must be the ones that come out with it.
TEST(CarryTimestamps, RateConverterOutputsCarryTheMetasOfTheFrameTheyShow) {
    const ElementPtr bin = gst::make_bin();
    const ElementPtr chain[] = {
        make({"videorate", std::nullopt, {}}),
        make({"capsfilter",
              std::nullopt,
              {{"caps", gst::make_caps("video/x-raw", {{"framerate", gst::Fraction{30, 1}}})}}}),
    };
    ASSERT_FALSE(gst::add_elements(bin.get(), chain));
    ASSERT_FALSE(gst::link_chain(chain));
    ASSERT_FALSE(gst::expose_pad(bin.get(), gst::required_pad(chain[0].get(), "sink").get()));
    ASSERT_FALSE(gst::expose_pad(bin.get(), gst::required_pad(chain[1].get(), "src").get()));
    // Nearest is used because videorate stamps its outputs with times of its own, which rarely
    // equal the PTS of any input.
    carry_timestamps(chain[0].get(), CarryMatch::Nearest);
    // 10 frames per second go in and the capsfilter asks for 30, so videorate repeats inputs,
    // about three outputs for each.
    const Harness harness = harness_on(bin.get(), "video/x-raw, format=GRAY8, width=8, height=8, framerate=10/1");

    constexpr size_t kSize = 64;
    std::vector<BufferPtr> outputs;
    for (uint64_t i = 0; i < 12; ++i) {
        BufferPtr frame = BufferPtr::take(gst_buffer_new_allocate(nullptr, kSize, nullptr));
        gst_buffer_memset(frame.get(), 0, static_cast<uint8_t>(i), kSize);
        // Irregular arrival, as from a live camera.
        GST_BUFFER_PTS(frame.get()) = i * 100'000'000 + (i % 3) * 17'000'000;
        add_meta(frame.get(), "timestamp/x-ntp", kExample + i);
        ASSERT_EQ(gst_harness_push(harness.get(), frame.release()), GST_FLOW_OK);
        for (auto& out : pull_all(harness.get())) outputs.push_back(std::move(out));
    }
    // More than 20 outputs from 12 inputs shows that frames were repeated, so outputs whose times
    // match no input are covered.
    ASSERT_GT(outputs.size(), 20u);
    for (const auto& out : outputs) {
        uint8_t shown = 0;
        // Every byte of a frame is its input index, so the first byte tells which input this
        // output shows.
        ASSERT_EQ(gst_buffer_extract(out.get(), 0, &shown, 1), 1u);
        EXPECT_EQ(metas_of(out.get()), (std::vector<Meta>{{"timestamp/x-ntp", kExample + shown}}))
            << "output at " << GST_BUFFER_PTS(out.get()) << " shows input " << int{shown};
    }
}

// ---------------------------------------------------------------------------
// The capture time inside the video

// The writer puts the source timestamp of each access unit into it; a reader
// behind it gives units without a source timestamp the time it finds there,
// and leaves units that have one alone.
TEST_F(H264Stream, CaptureTimeSeiWrittenAndReadBack) {
    auto units = access_units();
    ASSERT_EQ(units.size(), 10u);
    const ElementPtr writer = make({"identity", std::nullopt, {}});
    // The writer puts an SEI with the unit's source timestamp into the unit. The reader adds a
    // meta from that SEI only to units that have no source timestamp.
    write_capture_time_sei(writer.get(), Codec::H264);
    const Harness writing = harness_on(writer.get(), "video/x-h264, stream-format=byte-stream, alignment=au");
    const ElementPtr reader = make({"identity", std::nullopt, {}});
    read_capture_time_sei(reader.get(), Codec::H264);
    const Harness reading = harness_on(reader.get(), "video/x-h264, stream-format=byte-stream, alignment=au");

    for (size_t i = 0; i < units.size(); ++i) {
        BufferPtr unit = BufferPtr::take(gst_buffer_copy(units[i].get()));
        const gsize size = gst_buffer_get_size(unit.get());
        add_meta(unit.get(), "timestamp/x-ntp", kExample + i);
        const BufferPtr written = push_and_pull(writing.get(), std::move(unit));
        // The unit grows by exactly the size of the SEI that capture_time_sei builds for this time
        // in byte-stream framing, so nothing else was added.
        EXPECT_EQ(gst_buffer_get_size(written.get()),
                  size + capture_time_sei(Codec::H264, kExample + i, NalFraming::ByteStream).size());
        EXPECT_EQ(source_timestamp(written.get()), kExample + i);

        // Without its meta, as after a muxer: the reader finds the time in the video.
        BufferPtr bare = BufferPtr::take(gst_buffer_copy_deep(written.get()));
        // Setting *meta to null inside the foreach callback removes that meta, so the deep copy
        // reaches the reader with no metas.
        gst_buffer_foreach_meta(
            bare.get(), [](GstBuffer*, GstMeta** meta, gpointer) -> gboolean { *meta = nullptr; return TRUE; }, nullptr);
        EXPECT_EQ(metas_of(push_and_pull(reading.get(), std::move(bare)).get()),
                  (std::vector<Meta>{{"timestamp/x-ntp", kExample + i}}));
        // A unit that has a time keeps it.
        BufferPtr stamped = BufferPtr::take(gst_buffer_copy_deep(written.get()));
        // A unit that still has its meta must come out with one meta, not a second one read from
        // the SEI.
        EXPECT_EQ(metas_of(push_and_pull(reading.get(), std::move(stamped)).get()),
                  (std::vector<Meta>{{"timestamp/x-ntp", kExample + i}}));
    }
    // A unit without a source timestamp is passed as it is.
    const BufferPtr plain = push_and_pull(writing.get(), BufferPtr::take(gst_buffer_copy(units[0].get())));
    EXPECT_EQ(gst_buffer_get_size(plain.get()), gst_buffer_get_size(units[0].get()));
}

// ---------------------------------------------------------------------------
// Pacing

TEST(PaceRealtime, FileLikeSourcePlaysAtWallClockSpeed) {
    const ElementPtr pipeline = ElementPtr::ref(gst_pipeline_new(nullptr));
    // With is-live false the source produces as fast as downstream accepts, and sync false keeps
    // fakesink from waiting. Only pace_realtime can slow this pipeline to wall-clock speed.
    const ElementPtr source = make({"videotestsrc", std::nullopt, {{"is-live", false}, {"num-buffers", int32_t{15}}}});
    const ElementPtr chain[] = {
        source,
        make({"capsfilter",
              std::nullopt,
              {{"caps", gst::make_caps("video/x-raw", {{"width", 64}, {"height", 48},
                                                       {"framerate", gst::Fraction{10, 1}}})}}}),
        make({"fakesink", std::nullopt, {{"sync", false}}}),
    };
    ASSERT_FALSE(gst::add_elements(pipeline.get(), chain));
    ASSERT_FALSE(gst::link_chain(chain));
    pace_realtime(source.get());

    const auto started = std::chrono::steady_clock::now();
    ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    const gst::BusPtr bus = gst::BusPtr::take(gst_element_get_bus(pipeline.get()));
    // Waits up to 30 s for whichever comes first, end of stream or an error.
    const gst::MessagePtr message = gst::MessagePtr::take(gst_bus_timed_pop_filtered(
        bus.get(), 30 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // The pipeline is stopped before the assertions, so a failed assertion does not leave it
    // running.
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    ASSERT_TRUE(message) << "no end of stream within 30 s";
    ASSERT_EQ(GST_MESSAGE_TYPE(message.get()), GST_MESSAGE_EOS);
    // The last of 15 frames at 10/s is due 1.4 s after the first.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1200));
}

// ---------------------------------------------------------------------------
// Creation time of a file

// An element with the date-time "creation-time" property that muxers of newer
// GStreamer versions declare; used where the installed qtmux lacks it.
struct CreationTimeHolder {
    // GstElement comes first, so a pointer to the instance is also a pointer to the element.
    // creation_time holds the reference the property stores, or null while unset.
    GstElement element;
    GstDateTime* creation_time;
};

GType creation_time_holder_type() {
    // A function-local static registers the type on the first call only. Every later call returns
    // the same GType.
    static const GType type = [] {
        const auto class_init = [](gpointer klass, gpointer) {
            auto* object_class = G_OBJECT_CLASS(klass);
            // There is only one property, so its id and pspec are not checked. The old value is
            // released before a new reference to the given one is stored.
            object_class->set_property = [](GObject* object, guint, const GValue* value, GParamSpec*) {
                auto* holder = reinterpret_cast<CreationTimeHolder*>(object);
                if (holder->creation_time) gst_date_time_unref(holder->creation_time);
                holder->creation_time = static_cast<GstDateTime*>(g_value_dup_boxed(value));
            };
            // g_value_set_boxed takes its own reference, so the caller of g_object_get gets a
            // reference while the holder keeps its one.
            object_class->get_property = [](GObject* object, guint, GValue* value, GParamSpec*) {
                g_value_set_boxed(value, reinterpret_cast<CreationTimeHolder*>(object)->creation_time);
            };
            object_class->finalize = [](GObject* object) {
                auto* holder = reinterpret_cast<CreationTimeHolder*>(object);
                if (holder->creation_time) gst_date_time_unref(holder->creation_time);
                // Chains to GstElement's finalize once the stored time is released, so the parent
                // cleans up its own parts.
                G_OBJECT_CLASS(g_type_class_peek(GST_TYPE_ELEMENT))->finalize(object);
            };
            g_object_class_install_property(
                object_class, 1,
                g_param_spec_boxed("creation-time", "Creation time", "Creation time", GST_TYPE_DATE_TIME,
                                   static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
        };
        // No class fields are added, so the class size is that of GstElementClass. The instance
        // size covers the extra pointer.
        return g_type_register_static_simple(GST_TYPE_ELEMENT, "OvTestCreationTimeHolder",
                                             sizeof(GstElementClass), class_init, sizeof(CreationTimeHolder),
                                             nullptr, static_cast<GTypeFlags>(0));
    }();
    return type;
}

ElementPtr creation_time_target() {
    // Uses qtmux when its creation-time property takes a GstDateTime, and the holder element
    // otherwise, so the tests run the same either way.
    const ElementPtr muxer = make({"qtmux", std::nullopt, {}});
    GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(muxer.get()), "creation-time");
    if (pspec && pspec->value_type == GST_TYPE_DATE_TIME) return muxer;
    return ElementPtr::ref(GST_ELEMENT(g_object_new(creation_time_holder_type(), nullptr)));
}

// Seconds since the epoch of the target's "creation-time"; none while unset.
std::optional<int64_t> creation_time_of(GstElement* target) {
    GstDateTime* raw = nullptr;
    // g_object_get hands back a new reference or null. The reference is released once converted.
    g_object_get(target, "creation-time", &raw, nullptr);
    if (raw == nullptr) return std::nullopt;
    GDateTime* time = gst_date_time_to_g_date_time(raw);
    gst_date_time_unref(raw);
    // Whole seconds since the Unix epoch with the fraction dropped, so kExample + 400 ms gives 1
    // 700 000 000.
    const int64_t seconds = g_date_time_to_unix(time);
    g_date_time_unref(time);
    return seconds;
}

TEST(SetCreationTime, FirstBufferOnlyThenTheProbeIsGone) {
    const struct {
        const char* what;
        std::optional<uint64_t> first;
        std::optional<int64_t> expected;
    } cases[] = {
        {"first buffer stamped", kExample + 400'000'000, 1'700'000'000},
        {"first buffer without a source timestamp", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const ElementPtr target = creation_time_target();
        const ElementPtr identity = make({"identity", std::nullopt, {}});
        // The probe sets the property from the first buffer's source timestamp and then goes away.
        // A later buffer cannot change it, and a first buffer without a source timestamp leaves it
        // unset for good.
        set_creation_time(gst::required_pad(identity.get(), "src").get(), target.get());
        const Harness harness = harness_on(identity.get(), "video/x-h264");

        BufferPtr first = buffer_with_pts(0);
        if (c.first) add_meta(first.get(), "timestamp/x-ntp", *c.first);
        push_and_pull(harness.get(), std::move(first));
        EXPECT_EQ(creation_time_of(target.get()), c.expected) << c.what;

        BufferPtr second = buffer_with_pts(100'000'000);
        // A clearly different later time that must not reach the property.
        add_meta(second.get(), "timestamp/x-ntp", 1'800'000'000'000'000'000);
        push_and_pull(harness.get(), std::move(second));
        EXPECT_EQ(creation_time_of(target.get()), c.expected) << c.what << ": a second buffer changed it";
    }
}

TEST(SetCreationTime, TargetGoneOrWithoutTheProperty) {
    const ElementPtr identity = make({"identity", std::nullopt, {}});
    // identity has no creation-time property, so installing the probe with it as the target
    // throws.
    EXPECT_THROW(set_creation_time(gst::required_pad(identity.get(), "src").get(), identity.get()), InternalFault);

    ElementPtr target = creation_time_target();
    set_creation_time(gst::required_pad(identity.get(), "src").get(), target.get());
    target.reset();  // the probe holds it weakly
    const Harness harness = harness_on(identity.get(), "video/x-h264");
    BufferPtr stamped = buffer_with_pts(0);
    add_meta(stamped.get(), "timestamp/x-ntp", kExample);
    // With the target gone, the buffer still passes through unchanged, meta included.
    EXPECT_EQ(source_timestamp(push_and_pull(harness.get(), std::move(stamped)).get()), kExample);
}

}  // namespace
}  // namespace ov::media
