// Source bins of the live and program-fed kinds: what each builds, its build
// errors, and each one running into an appsink. Stored media (File, Images)
// and network kinds have their own files.

#include <gst/app/gstappsrc.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "source_bins_support.hpp"

namespace ov::test {
namespace {

// Checks the bin for source::Test: it is named "src_bin", its three children come in this order,
// each child feeds the next, and the bin's ghosted output targets the last queue. The queue
// settings, leaky downstream with one buffer, form the latest-frame queue that the camera,
// display, auto-stamped App and AppImage tests also expect.
TEST(TestSource, BuildsLivePatternWithOverlayAndLatestFrameQueue) {
    const auto bin = build_ok(source::Test{});
    EXPECT_EQ(gst::element_name(bin.get()), "src_bin");
    ASSERT_EQ(factories(bin.get()), (std::vector<std::string>{"videotestsrc", "timeoverlay", "queue"}));
    const auto chain = children(bin.get());
    expect_properties(chain[0].get(), {{"is-live", "true"}, {"do-timestamp", "true"}});
    expect_properties(chain[1].get(), {{"time-mode", "time-code"}});
    // The overlay text must be "Stream #" followed by four digits with no leading zero, so any
    // value from 1000 to 9999 passes. The actual text is streamed on failure.
    EXPECT_TRUE(std::regex_match(property_text(chain[1].get(), "text"), std::regex("Stream #[1-9][0-9]{3}")))
        << property_text(chain[1].get(), "text");
    expect_properties(chain[2].get(), {{"leaky", "downstream"}, {"max-size-buffers", "1"}});
    EXPECT_TRUE(feeds(chain[0].get(), chain[1].get()) && feeds(chain[1].get(), chain[2].get()));
    EXPECT_EQ(src_target(bin.get()).get(), chain[2].get());
}

TEST(TestSource, RunsWithCaptureTimesEqualToPresentationTimes) {
    SourceRun run(build_ok(source::Test{}));
    ASSERT_TRUE(run.play());
    // The test asks for five samples within five seconds. The size check prints the run's error,
    // so a stalled pipeline shows why it stalled.
    const auto samples = run.pull(5, 5s);
    ASSERT_EQ(samples.size(), 5u) << run.error();
    EXPECT_EQ(media_type_of(samples[0]), "video/x-raw");
    expect_wall_clock_stamps(samples);
    for (const auto& sample : samples) {
        // Each buffer's attached source timestamp must equal its own PTS, so for this kind the
        // capture time and the presentation time are one value.
        EXPECT_EQ(media::source_timestamp(buffer_of(sample)), GST_BUFFER_PTS(buffer_of(sample)));
    }
}

// With a resolution, videoscale and a capsfilter sit between v4l2src and the queue; without one,
// only v4l2src and the queue remain. The device index becomes the path /dev/videoN, so index 2
// gives /dev/video2 and index 0 gives /dev/video0.
TEST(CameraSource, ChainWithAndWithoutResolution) {
    const auto scaled = build_ok(source::Camera{2, Resolution{1280, 720}});
    ASSERT_EQ(factories(scaled.get()), (std::vector<std::string>{"v4l2src", "videoscale", "capsfilter", "queue"}));
    const auto chain = children(scaled.get());
    expect_properties(chain[0].get(), {{"device", "/dev/video2"}});
    expect_properties(chain[2].get(), {{"caps", "video/x-raw, width=(int)1280, height=(int)720"}});
    expect_properties(chain[3].get(), {{"leaky", "downstream"}, {"max-size-buffers", "1"}});
    EXPECT_TRUE(feeds(chain[2].get(), chain[3].get()));
    EXPECT_EQ(src_target(scaled.get()).get(), chain[3].get());

    const auto plain = build_ok(source::Camera{0, std::nullopt});
    EXPECT_EQ(factories(plain.get()), (std::vector<std::string>{"v4l2src", "queue"}));
    expect_properties(children(plain.get())[0].get(), {{"device", "/dev/video0"}});
}

// Building succeeds even for a device that does not exist. The failure appears only after play, as
// a bus error that must name the device path. The test is skipped where /dev/video7 exists, since
// then no error would come.
TEST(CameraSource, MissingDeviceIsReportedOnTheBus) {
    if (std::filesystem::exists("/dev/video7")) GTEST_SKIP() << "this machine has /dev/video7";
    SourceRun run(build_ok(source::Camera{7, std::nullopt}));
    // play's result is not asserted, because the state change may itself fail for the missing
    // device; only the bus error is checked.
    run.play();
    const std::string error = run.wait_error(5s);
    EXPECT_NE(error.find("/dev/video7"), std::string::npos) << error;
}

// Only the exact text "x11" in XDG_SESSION_TYPE is accepted. Unset, "wayland", upper-case "X11"
// and "x11 " with a trailing space all give the same build error. Each ScopedEnv lasts one loop
// pass, so the variable is restored before the next case.
TEST(DisplaySource, RequiresAnX11Session) {
    const char* message = "screen capture requires an X11 session — Wayland is not yet supported";
    for (const char* session : {static_cast<const char*>(nullptr), "wayland", "X11", "x11 "}) {
        ScopedEnv env("XDG_SESSION_TYPE", session);
        EXPECT_EQ(build_error(source::Display{0}), message) << (session ? session : "(unset)");
    }
    ScopedEnv env("XDG_SESSION_TYPE", "x11");
    // Monitor index 3 builds without contacting any X server. This test checks only the chain and
    // its properties; running is left to the Xvfb test.
    const auto bin = build_ok(source::Display{3});
    ASSERT_EQ(factories(bin.get()), (std::vector<std::string>{"ximagesrc", "videoconvert", "queue"}));
    const auto chain = children(bin.get());
    expect_properties(chain[0].get(), {{"do-timestamp", "true"}});
    expect_properties(chain[1].get(), {{"n-threads", "2"}});
    expect_properties(chain[2].get(), {{"leaky", "downstream"}, {"max-size-buffers", "1"}});
}

// Runs screen capture against a private virtual X server, so the result does not depend on the
// machine's own display. The test is skipped where Xvfb is not installed.
TEST(DisplaySource, CapturesAnXvfbScreen) {
    if (!program_on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    // -displayfd: Xvfb picks a free display and writes its number once it accepts clients.
    const auto xvfb =
        ChildProcess::start({"Xvfb", "-displayfd", "1", "-screen", "0", "320x240x24", "-nolisten", "tcp"});
    ASSERT_TRUE(xvfb);
    // This waits up to ten seconds for the display number that -displayfd 1 makes Xvfb write to
    // its stdout. Without that number, DISPLAY could not be set.
    const auto display = xvfb->read_line(10s);
    ASSERT_TRUE(display) << "Xvfb did not report its display";
    // DISPLAY becomes ":N" from that number. Both variables stay set until the test ends, so the
    // bin built below captures that virtual screen.
    ScopedEnv display_env("DISPLAY", (":" + *display).c_str());
    ScopedEnv session_env("XDG_SESSION_TYPE", "x11");

    SourceRun run(build_ok(source::Display{0}));
    ASSERT_TRUE(run.play()) << run.error();
    const auto samples = run.pull(3, 5s);
    ASSERT_EQ(samples.size(), 3u) << run.error();
    EXPECT_EQ(media_type_of(samples[0]), "video/x-raw");
    expect_wall_clock_stamps(samples);
}

// For a custom description the bin does not get the "src_bin" name, and its output is ghosted to a
// parser whose source pad is still unlinked. In the first description, "first" and "second" both
// feed further elements, so only "open" qualifies.
TEST(CustomSource, GhostsTheLastFreeParser) {
    const auto bin = build_ok(source::Custom{
        "videotestsrc ! x264enc ! h264parse name=first ! queue ! h264parse name=second ! fakesink "
        "videotestsrc ! x264enc ! h264parse name=open"});
    EXPECT_NE(gst::element_name(bin.get()), "src_bin");
    EXPECT_EQ(gst::element_name(src_target(bin.get()).get()), "open");

    // Walked from the end: the free "b" is met before "a".
    const auto two_free = build_ok(source::Custom{"videotestsrc ! x264enc ! h264parse name=a  "
                                                  "videotestsrc ! x264enc ! h264parse name=b"});
    EXPECT_EQ(gst::element_name(src_target(two_free.get()).get()), "b");
}

// Each expected message is compared as a prefix only, because the text after it may vary, such as
// the parser's own detail for the empty link "! !".
TEST(CustomSource, BuildErrors) {
    const std::pair<const char*, const char*> cases[] = {
        {"videotestsrc ! x264enc",
         "No parser found in pipeline description — make sure it ends with e.g. h264parse"},
        {"videotestsrc ! no_such_element_here ! h264parse",
         "Failed to parse pipeline description: no element \"no_such_element_here\""},
        {"videotestsrc ! ! h264parse", "Failed to parse pipeline description: "},
        // Only a parser whose output is taken: it is kept, and cannot be ghosted.
        {"videotestsrc ! x264enc ! h264parse ! fakesink", "Failed to set target"},
    };
    for (const auto& [description, message] : cases) {
        const std::string error = build_error(source::Custom{description});
        // substr takes as many leading characters of the actual error as the expected message has;
        // a shorter error simply compares unequal.
        EXPECT_EQ(error.substr(0, std::string(message).size()), message) << description << " -> " << error;
    }
}

// A live source scaled to 160x120 and encoded with zerolatency tuning. The samples must carry
// H.264 caps, which shows the ghosted h264parse is the bin's output.
TEST(CustomSource, RunsToParsedVideo) {
    SourceRun run(build_ok(source::Custom{
        "videotestsrc is-live=true ! video/x-raw,width=160,height=120 ! x264enc tune=zerolatency ! h264parse"}));
    ASSERT_TRUE(run.play());
    const auto samples = run.pull(3, 5s);
    ASSERT_EQ(samples.size(), 3u) << run.error();
    EXPECT_EQ(media_type_of(samples[0]), "video/x-h264");
}

// The buffer is handed over to appsrc, so callers must neither unref nor touch it after this call.
GstFlowReturn push(GstElement* appsrc, GstBuffer* buffer) {
    return gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer);  // takes the buffer
}

// Builds a raw frame of the given size, filled with the byte 0x80, with the given PTS and a 40 ms
// duration. Passing GST_CLOCK_TIME_NONE as the PTS leaves stamping to appsrc. The caller owns the
// buffer until it is pushed.
GstBuffer* raw_frame(size_t bytes, GstClockTime pts) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
    gst_buffer_memset(buffer, 0, 0x80, bytes);
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = 40 * GST_MSECOND;
    return buffer;
}

// This exact text must be logged once per run when frames arrive without their own timestamp. The
// AppImage test expects the same text.
const char* kFallbackWarning =
    "send_frame called without timestamp_ns — falling back to wall clock. Pass timestamp_ns to send_frame for "
    "accurate timestamps.";

// With auto_timestamp on, frames pushed without a PTS must come out with wall-clock stamps. The
// fallback warning is counted exactly once across three pushes, not once per frame.
TEST(AppSource, AutomaticTimestampsStampFramesAndWarnOnce) {
    const auto bin = build_ok(source::App{64, 48, "RGB", true});
    ASSERT_EQ(factories(bin.get()), (std::vector<std::string>{"appsrc", "queue"}));
    const auto chain = children(bin.get());
    EXPECT_EQ(gst::element_name(chain[0].get()), "appsrc");
    // A framerate of 0/1 is the GStreamer form for a variable rate, matching frames that arrive
    // whenever the program pushes them.
    expect_properties(chain[0].get(), {{"caps", "video/x-raw, format=(string)RGB, width=(int)64, height=(int)48, framerate=(fraction)0/1"},
                                       {"format", "time"},
                                       {"is-live", "true"},
                                       {"do-timestamp", "true"}});
    expect_properties(chain[1].get(), {{"leaky", "downstream"}, {"max-size-buffers", "1"}});

    // The capture is created before the run, so the warning emitted on the first push is recorded.
    LogCapture log;
    SourceRun run(bin);
    ASSERT_TRUE(run.play());
    std::vector<gst::SamplePtr> samples;
    for (int i = 0; i < 3; ++i) {
        // 64*48*3 = 9216 bytes is one RGB frame at 64x48. Each push is pulled at once, because the
        // one-buffer leaky queue could drop frames if all three were pushed first.
        ASSERT_EQ(push(chain[0].get(), raw_frame(64 * 48 * 3, GST_CLOCK_TIME_NONE)), GST_FLOW_OK);
        for (auto& sample : run.pull(1, 2s)) samples.push_back(std::move(sample));
    }
    ASSERT_EQ(samples.size(), 3u) << run.error();
    expect_wall_clock_stamps(samples);
    EXPECT_EQ(log.count(log::Level::Warn, kFallbackWarning), 1u);
}

// With auto_timestamp off, appsrc is neither live nor self-stamping. The queue holds up to 200
// buffers without dropping, so frames pass through exactly as pushed.
TEST(AppSource, WithoutAutomaticTimestampsFramesPassUnstamped) {
    const auto bin = build_ok(source::App{64, 48, "GRAY8", false});
    const auto chain = children(bin.get());
    expect_properties(chain[0].get(), {{"is-live", "false"}, {"do-timestamp", "false"}});
    expect_properties(chain[1].get(), {{"leaky", "no"}, {"max-size-buffers", "200"}});

    SourceRun run(bin);
    ASSERT_TRUE(run.play());
    // 64*48 bytes is one GRAY8 frame, at one byte per pixel.
    GstBuffer* stamped = raw_frame(64 * 48, 0);
    media::add_source_timestamp(stamped, 1'700'000'000'000'000'000ull);
    ASSERT_EQ(push(chain[0].get(), stamped), GST_FLOW_OK);
    // Only the first frame carries a source timestamp. The second must come out with none, which
    // shows this mode adds nothing.
    ASSERT_EQ(push(chain[0].get(), raw_frame(64 * 48, 40 * GST_MSECOND)), GST_FLOW_OK);
    const auto samples = run.pull(2, 5s);
    ASSERT_EQ(samples.size(), 2u) << run.error();
    EXPECT_EQ(media::source_timestamp(buffer_of(samples[0])), 1'700'000'000'000'000'000ull);
    EXPECT_EQ(media::source_timestamp(buffer_of(samples[1])), std::nullopt);
}

// Access units of a real encoder, as a program would push them.
std::vector<gst::BufferPtr> encoded_access_units(const char* encoder, const char* media_type, int count) {
    // Builds a throwaway producer that encodes count test frames through the given encoder, with
    // caps forced to byte-stream and one access unit per buffer. If the description fails to
    // parse, an empty vector is returned. Pulling ends when try_pull_sample returns null, which
    // happens at end of stream or after five seconds without a sample.
    const std::string description = fmt::format(
        "videotestsrc num-buffers={} ! video/x-raw,width=160,height=120 ! {} ! "
        "{},stream-format=byte-stream,alignment=au ! appsink name=out sync=false",
        count, encoder, media_type);
    const auto producer = gst::ElementPtr::ref(gst_parse_launch(description.c_str(), nullptr));
    if (!producer) return {};
    gst_element_set_state(producer.get(), GST_STATE_PLAYING);
    const auto sink = gst::ElementPtr::take(gst_bin_get_by_name(GST_BIN(producer.get()), "out"));
    std::vector<gst::BufferPtr> units;
    while (auto sample = gst::SamplePtr::take(gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 5 * GST_SECOND))) {
        // gst_sample_get_buffer does not transfer ownership, so an extra reference keeps each
        // buffer alive after its sample is released.
        units.push_back(gst::BufferPtr::ref(gst_sample_get_buffer(sample.get())));
    }
    // Setting the producer to NULL stops its streaming before the pipeline is released.
    gst_element_set_state(producer.get(), GST_STATE_NULL);
    return units;
}

// For H.264 and H.265 the bin is appsrc, the codec's parser and a queue. Real encoded units are
// pushed one at a time. key-int-max=5 keeps keyframes at most five frames apart, so ten frames
// contain more than one.
TEST(AppEncodedSource, ParsesPushedAccessUnits) {
    struct Case {
        Codec codec;
        const char* encoder;
        const char* media_type;
        const char* parser;
    };
    const Case cases[] = {
        {Codec::H264, "x264enc tune=zerolatency key-int-max=5", "video/x-h264", "h264parse"},
        {Codec::H265, "x265enc tune=zerolatency key-int-max=5", "video/x-h265", "h265parse"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parser);
        const auto bin = build_ok(source::AppEncoded{c.codec});
        ASSERT_EQ(factories(bin.get()), (std::vector<std::string>{"appsrc", c.parser, "queue"}));
        const auto chain = children(bin.get());
        const std::string caps = std::string(c.media_type) + ", stream-format=(string)byte-stream, "
                                                             "alignment=(string)au";
        expect_properties(chain[0].get(), {{"caps", caps}, {"format", "time"}, {"is-live", "true"}});
        // config-interval -1 makes the parser repeat parameter sets with every keyframe, so a
        // consumer that joins late can still decode.
        expect_properties(chain[1].get(), {{"config-interval", "-1"}});
        // Every unit is kept: a dropped one would leave the next undecodable.
        expect_properties(chain[2].get(), {{"leaky", "no"}});

        const auto units = encoded_access_units(c.encoder, c.media_type, 10);
        // The encoder must yield at least five units before the later check for at least three
        // samples has any meaning.
        ASSERT_GE(units.size(), 5u);
        SourceRun run(bin);
        ASSERT_TRUE(run.play());
        std::vector<gst::SamplePtr> samples;
        for (const auto& unit : units) {
            ASSERT_EQ(push(chain[0].get(), gst::BufferPtr(unit).release()), GST_FLOW_OK);
            // Each push is followed by a short 200 ms pull. The output is checked as at least
            // three samples rather than as the number of pushes.
            for (auto& sample : run.pull(1, 200ms)) samples.push_back(std::move(sample));
        }
        ASSERT_GE(samples.size(), 3u) << run.error();
        EXPECT_EQ(media_type_of(samples[0]), c.media_type);
        // Pushed encoded units carry no source timestamp, and none is added on the way through the
        // bin.
        EXPECT_EQ(media::source_timestamp(buffer_of(samples[0])), std::nullopt);
    }

    // AV1 is checked only for its chain and caps; no AV1 units are pushed.
    const auto av1 = build_ok(source::AppEncoded{Codec::AV1});
    EXPECT_EQ(factories(av1.get()), (std::vector<std::string>{"appsrc", "av1parse", "queue"}));
    expect_properties(children(av1.get())[0].get(),
                      {{"caps", "video/x-av1, stream-format=(string)byte-stream, alignment=(string)au"}});
}

// For JPEG and PNG, a still image made by ffmpeg is pushed twice as a whole file. The decoder must
// turn each push into raw video with wall-clock stamps, and the fallback warning must be logged
// once per case.
TEST(AppImageSource, DecodesPushedImages) {
    ScratchDir dir;
    struct Case {
        ImageFormat format;
        const char* file;
        const char* caps;
        const char* decoder;
    };
    const Case cases[] = {
        {ImageFormat::Jpeg, "frame.jpg", "image/jpeg", "jpegdec"},
        {ImageFormat::Png, "frame.png", "image/png", "pngdec"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.decoder);
        // ffmpeg's lavfi testsrc2 renders one 160x120 frame into the scratch file, and the file's
        // extension selects the image format.
        ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120", "-frames:v", "1", dir.file(c.file)}));
        std::ifstream in(dir.file(c.file), std::ios::binary);
        // Reads the whole file into a string through stream iterators. The extra parentheses keep
        // this line from being parsed as a function declaration.
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

        const auto bin = build_ok(source::AppImage{c.format});
        ASSERT_EQ(factories(bin.get()), (std::vector<std::string>{"appsrc", c.decoder, "queue"}));
        const auto chain = children(bin.get());
        expect_properties(chain[0].get(),
                          {{"caps", c.caps}, {"format", "time"}, {"is-live", "true"}, {"do-timestamp", "true"}});
        expect_properties(chain[2].get(), {{"leaky", "downstream"}, {"max-size-buffers", "1"}});

        // A fresh capture for each case, so each case's single warning is counted on its own.
        LogCapture log;
        SourceRun run(bin);
        ASSERT_TRUE(run.play());
        std::vector<gst::SamplePtr> samples;
        for (int i = 0; i < 2; ++i) {
            // memdup copies the bytes, so the same string can be pushed again on the next pass.
            GstBuffer* image = gst_buffer_new_memdup(bytes.data(), bytes.size());
            ASSERT_EQ(push(chain[0].get(), image), GST_FLOW_OK);
            for (auto& sample : run.pull(1, 3s)) samples.push_back(std::move(sample));
        }
        ASSERT_EQ(samples.size(), 2u) << run.error();
        EXPECT_EQ(media_type_of(samples[0]), "video/x-raw");
        expect_wall_clock_stamps(samples);
        EXPECT_EQ(log.count(log::Level::Warn, kFallbackWarning), 1u);
    }
}

}  // namespace
}  // namespace ov::test
