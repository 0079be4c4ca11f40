// Source bins that receive over the network: RTP and MPEG-TS on UDP ports,
// and RTSP from our own test server. Every peer sends to 127.0.0.1 only.

#include <mutex>

#include "gst/init.hpp"
#include "media/timestamp_probes.hpp"
#include "source_bins_support.hpp"

namespace ov::test {
namespace {

// Builds UDP RTP source bins without running them and checks each element, its properties and the
// links between them.
TEST(UdpRtpSource, ChainOfEachCodec) {
    const std::pair<Codec, std::vector<std::string>> cases[] = {
        {Codec::H264, {"udpsrc", "queue", "rtpjitterbuffer", "rtph264depay", "h264parse"}},
        {Codec::H265, {"udpsrc", "queue", "rtpjitterbuffer", "rtph265depay", "h265parse"}},
    };
    for (const auto& [codec, expected] : cases) {
        const auto bin = build_ok(source::UdpRtp{5004}, codec);
        ASSERT_EQ(factories(bin.get()), expected);
        const auto chain = children(bin.get());
        const std::string encoding = codec == Codec::H264 ? "H264" : "H265";
        // The receiver's caps must name the codec's RTP encoding at a 90000 clock rate, with
        // timestamps taken on arrival and a 2097152-byte socket buffer.
        expect_properties(chain[0].get(),
                          {{"port", "5004"},
                           {"caps", "application/x-rtp, media=(string)video, encoding-name=(string)" + encoding +
                                        ", clock-rate=(int)90000"},
                           {"do-timestamp", "true"},
                           {"buffer-size", "2097152"}});
        // The queue never drops and holds up to 200 buffers.
        expect_properties(chain[1].get(), {{"leaky", "no"}, {"max-size-buffers", "200"}});
        expect_properties(chain[2].get(), {{"latency", "10"}, {"drop-on-latency", "true"}});
        // Checked only when the installed depayloader has this property at all.
        if (gst::has_property(chain[3].get(), "auto-header-extension")) {
            expect_properties(chain[3].get(), {{"auto-header-extension", "false"}});
        }
        expect_properties(chain[4].get(), {{"config-interval", "-1"}});
        // Each element must feed the next, from udpsrc down to the parser.
        for (size_t i = 1; i < chain.size(); ++i) EXPECT_TRUE(feeds(chain[i - 1].get(), chain[i].get()));
        // The bin's ghost source pad targets the parser, the last element.
        EXPECT_EQ(src_target(bin.get()).get(), chain[4].get());
    }
    // When no AV1 depayloader is installed, an AV1 bin is a build error naming the missing
    // factory; with one installed nothing is checked.
    if (!gst::factory_exists("rtpav1depay")) {
        EXPECT_EQ(build_error(source::UdpRtp{5004}, Codec::AV1),
                  "Failed to find element factory with name 'rtpav1depay' for creating element");
    }
}

// A GStreamer sender of H.264 over RTP to 127.0.0.1:port. With a capture
// time origin it writes the RTP timestamp extension, as our RTP sinks do.
class RtpSender {
public:
    // Sends a live 160x120 test pattern at 25 frames per second, encoded for low latency with a
    // key frame at least every ten frames.
    RtpSender(uint16_t port, std::optional<uint64_t> capture_origin) {
        const std::string description = fmt::format(
            "videotestsrc is-live=true name=src ! video/x-raw,width=160,height=120,framerate=25/1 "
            "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=10 name=enc "
            "! rtph264pay name=pay pt=96 config-interval=-1 ! udpsink host=127.0.0.1 port={}",
            port);
        pipeline_ = gst::ElementPtr::ref(gst_parse_launch(description.c_str(), nullptr));
        // Without an origin the packets carry no capture-time extension, so the receiver must
        // stamp arrival times instead.
        if (capture_origin) {
            media::stamp_from_start(named("src").get(), *capture_origin);
            media::carry_timestamps(named("enc").get());
            media::write_rtp_timestamp_extension(named("pay").get(), false);
        }
        // The sender starts in the constructor and stops in the destructor, so its lifetime bounds
        // the stream.
        gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
    }
    ~RtpSender() { gst_element_set_state(pipeline_.get(), GST_STATE_NULL); }

private:
    // gst_bin_get_by_name returns a new reference, which the pointer takes over.
    gst::ElementPtr named(const char* name) {
        return gst::ElementPtr::take(gst_bin_get_by_name(GST_BIN(pipeline_.get()), name));
    }
    gst::ElementPtr pipeline_;
};

TEST(UdpRtpSource, ReceivesCaptureTimesFromTheExtensionOrStampsArrival) {
    // Capture origin in nanoseconds, used as the lower bound of the stamps checked below.
    const uint64_t origin = 1'500'000'000'000'000'000ull;
    for (const bool with_extension : {true, false}) {
        SCOPED_TRACE(with_extension ? "with extension" : "without extension");
        // A fresh free port for each pass, so the two runs never share a socket.
        const uint16_t port = free_udp_port();
        // The receiver plays before the sender starts.
        SourceRun run(build_ok(source::UdpRtp{port}));
        ASSERT_TRUE(run.play());
        const RtpSender sender(port, with_extension ? std::optional(origin) : std::nullopt);
        // Up to five samples within five seconds.
        const auto samples = run.pull(5, 5s);
        ASSERT_EQ(samples.size(), 5u) << run.error();
        EXPECT_EQ(media_type_of(samples[0]), "video/x-h264");
        if (!with_extension) {
            expect_wall_clock_stamps(samples);
            continue;
        }
        // The sender's capture times, carried through depayloader and parser.
        for (const auto& sample : samples) {
            const auto stamp = media::source_timestamp(buffer_of(sample));
            ASSERT_TRUE(stamp);
            // Stamps must lie between the origin and sixty seconds after it, which holds only if
            // the sender's times survived depayloading and parsing.
            EXPECT_GE(*stamp, origin);
            EXPECT_LT(*stamp, origin + 60 * GST_SECOND);
        }
    }
}

// Before any data arrives tsdemux has no source pads, so the parser's sink stays unlinked while
// the ghost pad already targets the parser.
TEST(UdpMpegTsSource, ChainBeforeTheDemuxerAnnouncesStreams) {
    const auto bin = build_ok(source::UdpMpegTs{6000}, Codec::H265);
    ASSERT_EQ(factories(bin.get()), (std::vector<std::string>{"udpsrc", "tsdemux", "h265parse"}));
    const auto chain = children(bin.get());
    expect_properties(chain[0].get(), {{"port", "6000"},
                                       {"caps", "video/mpegts, systemstream=(boolean)true"},
                                       {"do-timestamp", "true"},
                                       {"buffer-size", "2097152"}});
    expect_properties(chain[2].get(), {{"config-interval", "-1"}});
    EXPECT_TRUE(feeds(chain[0].get(), chain[1].get()));
    EXPECT_FALSE(gst_pad_is_linked(gst::static_pad(chain[2].get(), "sink").get()));
    EXPECT_EQ(src_target(bin.get()).get(), chain[2].get());
}

// The receiver sits in its own bin, srt_receiver; the query parameters of the URI become srtsrc
// properties, and its uri property keeps only scheme, host and port.
TEST(SrtSource, ReceiverBeforeTheDemuxerKeepsThePassphraseOutOfItsUri) {
    if (!gst::factory_exists("srtsrc")) GTEST_SKIP() << "srtsrc is not installed";
    const auto bin = build_ok(
        source::Srt{"srt://:6001?mode=listener&latency=80&passphrase=0123456789&pbkeylen=16&streamid=cam1"},
        Codec::H265);
    ASSERT_EQ(factories(bin.get()), (std::vector<std::string>{"bin", "tsdemux", "h265parse"}));
    const auto chain = children(bin.get());
    EXPECT_EQ(gst::element_name(chain[0].get()), "srt_receiver");
    ASSERT_EQ(factories(chain[0].get()), (std::vector<std::string>{"srtsrc", "capsfilter"}));
    const auto receiver = children(chain[0].get());
    expect_properties(receiver[0].get(), {{"uri", "srt://:6001"},
                                          {"mode", "listener"},
                                          {"latency", "80"},
                                          {"pbkeylen", "16"},
                                          {"streamid", "cam1"},
                                          {"do-timestamp", "true"}});
    // Checked only where the installed srtsrc has this property.
    if (gst::has_property(receiver[0].get(), "keep-listening")) {
        expect_properties(receiver[0].get(), {{"keep-listening", "true"}});
    }
    // The capsfilter marks the received bytes as an MPEG-TS system stream for tsdemux.
    expect_properties(receiver[1].get(), {{"caps", "video/mpegts, systemstream=(boolean)true"}});
    EXPECT_TRUE(feeds(chain[0].get(), chain[1].get()));
    EXPECT_EQ(src_target(bin.get()).get(), chain[2].get());
}

// A URI with a host becomes caller mode with the URI unchanged; an unknown mode fails the build,
// and the error quotes the URI with the passphrase value replaced by stars.
TEST(SrtSource, ACallerKeepsItsHostAndABadUriIsABuildError) {
    if (!gst::factory_exists("srtsrc")) GTEST_SKIP() << "srtsrc is not installed";
    const auto bin = build_ok(source::Srt{"srt://127.0.0.1:6002"});
    const auto receiver = children(children(bin.get())[0].get());
    expect_properties(receiver[0].get(), {{"uri", "srt://127.0.0.1:6002"}, {"mode", "caller"}});
    EXPECT_EQ(build_error(source::Srt{"srt://:6003?passphrase=0123456789&mode=sideways"}),
              "Invalid SRT URI 'srt://:6003?passphrase=***&mode=sideways': mode must be caller or listener");
}

// ffmpeg sends in real time for eight seconds, with an audio stream mapped first, so the bin must
// pick the video pad among the demuxer's pads.
TEST(UdpMpegTsSource, ReceivesTheVideoOfAStreamFromFfmpeg) {
    struct Case {
        Codec codec;
        const char* encoder;
        const char* media_type;
    };
    const Case cases[] = {{Codec::H264, "libx264", "video/x-h264"}, {Codec::H265, "libx265", "video/x-h265"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoder);
        const uint16_t port = free_udp_port();
        SourceRun run(build_ok(source::UdpMpegTs{port}, c.codec));
        ASSERT_TRUE(run.play());
        // An audio stream comes first: its pad cannot feed the video parser.
        const auto sender = ChildProcess::start(
            {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
             "sine=frequency=440", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-t", "8", "-map", "0:a",
             "-map", "1:v", "-c:a",
             "mp2", "-c:v", c.encoder, "-g", "10", "-pix_fmt", "yuv420p", "-f", "mpegts",
             fmt::format("udp://127.0.0.1:{}?pkt_size=1316", port)});
        // The child process must at least start; whether it sends is judged by the samples.
        ASSERT_TRUE(sender);
        // Five samples within six seconds, with their caps naming the expected codec.
        const auto samples = run.pull(5, 6s);
        ASSERT_EQ(samples.size(), 5u) << run.error();
        EXPECT_EQ(media_type_of(samples[0]), c.media_type);
        // Stream timestamps must come from the wall clock at arrival.
        expect_wall_clock_stamps(samples);
    }
}

#ifdef OV_RTSP_SERVER

// Our RTSP server on a free port; the URL of its stream.
class RtspServer {
public:
    // Starts the server binary on a free TCP port and counts it ready only when it prints "ready"
    // within ten seconds.
    RtspServer(const char* codec, bool audio) : port_(free_tcp_port()) {
        std::vector<std::string> argv{OV_RTSP_SERVER, "--port", std::to_string(port_), "--codec", codec};
        if (audio) argv.emplace_back("--audio");
        process_ = ChildProcess::start(argv);
        // False when the process did not start or never printed the line.
        ready_ = process_ && process_->wait_for_line("ready", 10s);
    }
    bool ready() const { return ready_; }
    std::string url() const { return fmt::format("rtsp://127.0.0.1:{}/test", port_); }

private:
    uint16_t port_;
    std::unique_ptr<ChildProcess> process_;
    bool ready_ = false;
};

// The caps on the queue's input: what rtspsrc linked to the chain.
std::string linked_encoding(GstElement* bin) {
    // Reads the negotiated caps on the queue's sink pad; the result is empty until rtspsrc has
    // linked a pad, or when the caps name no encoding.
    const gst::PadPtr sink = gst::static_pad(child_of(bin, "queue").get(), "sink");
    const gst::CapsPtr caps = gst::CapsPtr::take(gst_pad_get_current_caps(sink.get()));
    if (!caps) return "";
    const char* encoding = gst_structure_get_string(gst_caps_get_structure(caps.get(), 0), "encoding-name");
    return encoding ? encoding : "";
}

// Needs no server: the bin is only built, and H.264 is the codec when none is given.
TEST(RtspSource, ChainBehindTheDynamicPads) {
    const auto bin = build_ok(source::Rtsp{"rtsp://127.0.0.1:8554/test"});
    ASSERT_EQ(factories(bin.get()), (std::vector<std::string>{"rtspsrc", "queue", "rtph264depay", "h264parse"}));
    const auto chain = children(bin.get());
    expect_properties(chain[0].get(),
                      {{"location", "rtsp://127.0.0.1:8554/test"}, {"latency", "50"}, {"drop-on-latency", "true"}});
    expect_properties(chain[1].get(), {{"leaky", "no"}, {"max-size-buffers", "200"}});
    expect_properties(chain[3].get(), {{"config-interval", "-1"}});
    // rtspsrc makes its pads only once a session is set up, so the queue starts unlinked.
    EXPECT_FALSE(gst_pad_is_linked(gst::static_pad(chain[1].get(), "sink").get()));
    EXPECT_TRUE(feeds(chain[1].get(), chain[2].get()) && feeds(chain[2].get(), chain[3].get()));
    EXPECT_EQ(src_target(bin.get()).get(), chain[3].get());
}

TEST(RtspSource, LinksTheVideoStreamAndIgnoresAudio) {
    const std::pair<const char*, Codec> cases[] = {{"h264", Codec::H264}, {"h265", Codec::H265}};
    for (const auto& [codec_name, codec] : cases) {
        SCOPED_TRACE(codec_name);
        // The server also offers audio, which the bin must skip without a warning.
        RtspServer server(codec_name, true);
        ASSERT_TRUE(server.ready());
        LogCapture log;
        const auto bin = build_ok(source::Rtsp{server.url()}, codec);
        SourceRun run(bin);
        ASSERT_TRUE(run.play());
        const auto samples = run.pull(5, 10s);
        ASSERT_EQ(samples.size(), 5u) << run.error();
        EXPECT_EQ(media_type_of(samples[0]), codec == Codec::H264 ? "video/x-h264" : "video/x-h265");
        expect_wall_clock_stamps(samples);
        // The linked pad's encoding name is the proof that the video stream, and not the audio,
        // was connected.
        EXPECT_EQ(linked_encoding(bin.get()), codec == Codec::H264 ? "H264" : "H265");
        // Exactly one connection message per session, and no warnings at all.
        EXPECT_EQ(log.count(log::Level::Info, "[RTSP] Source connected"), 1u);
        EXPECT_TRUE(log.messages(log::Level::Warn).empty());
    }
}

TEST(RtspSource, RelinksTheVideoPadOfANewSession) {
    // Two servers so the second session can go to a fresh one.
    RtspServer server("h264", true);
    RtspServer second_server("h264", true);
    ASSERT_TRUE(server.ready());
    ASSERT_TRUE(second_server.ready());
    LogCapture log;
    const auto bin = build_ok(source::Rtsp{server.url()});
    SourceRun run(bin);
    ASSERT_TRUE(run.play());
    ASSERT_EQ(run.pull(3, 10s).size(), 3u) << run.error();
    // Down to READY rtspsrc closes the session and removes its pads; the new
    // session's video pad must find the queue free again. The new session is
    // with another server: the first one is still winding down the shared
    // media of the old session and may drop a client that asks too early.
    ASSERT_NE(gst_element_set_state(run.pipeline(), GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
    const auto rtspsrc = child_of(bin.get(), "rtspsrc");
    ASSERT_TRUE(rtspsrc);
    // The new location is set while rtspsrc is in READY and takes effect at the next play.
    g_object_set(rtspsrc.get(), "location", second_server.url().c_str(), nullptr);
    ASSERT_TRUE(run.play());
    ASSERT_EQ(run.pull(3, 10s).size(), 3u) << run.error();
    // One connection message per session.
    EXPECT_EQ(log.count(log::Level::Info, "[RTSP] Source connected"), 2u);
}

// An H.265 server against a bin that expects H.264: the video pad is refused with one warning, and
// the audio pad produces none.
TEST(RtspSource, VideoOfAnotherCodecIsNotLinked) {
    RtspServer server("h265", true);
    ASSERT_TRUE(server.ready());
    LogCapture log;
    const auto bin = build_ok(source::Rtsp{server.url()}, Codec::H264);
    SourceRun run(bin);
    ASSERT_TRUE(run.play());
    const std::string warning = "Ignoring RTSP pad with encoding Some(\"H265\"), expected H264";
    // Polls for up to ten seconds, in 100 ms steps, until the warning shows up.
    for (int i = 0; i < 100 && log.count(log::Level::Warn, warning) == 0; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(log.count(log::Level::Warn, warning), 1u);
    EXPECT_EQ(log.messages(log::Level::Warn).size(), 1u) << "the audio pad is ignored silently";
    EXPECT_EQ(log.count(log::Level::Info, "[RTSP] Source connected"), 0u);
    // Nothing reaches the queue.
    EXPECT_FALSE(gst_pad_is_linked(gst::static_pad(child_of(bin.get(), "queue").get(), "sink").get()));
}

// What the chain behind rtspsrc receives: capture times from RTCP sender
// reports, as our bin hands them on.
struct SenderReportTimes {
    // The probe runs on a streaming thread while the test reads the fields, hence the lock.
    std::mutex mutex;  // guards the fields below
    size_t stamped = 0;
    uint64_t worst_offset_ns = 0;  // from the wall clock at arrival

    // Skips buffers without a capture time; for stamped ones it counts them and keeps the largest
    // distance from the current wall-clock time.
    static GstPadProbeReturn record(GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto& self = *static_cast<SenderReportTimes*>(data);
        const auto stamp = media::source_timestamp(GST_PAD_PROBE_INFO_BUFFER(info));
        if (!stamp) return GST_PAD_PROBE_OK;
        const uint64_t now = media::wall_clock_now_ns();
        const std::lock_guard lock(self.mutex);
        ++self.stamped;
        // Subtracts the smaller value from the larger so the unsigned difference cannot wrap.
        self.worst_offset_ns = std::max(self.worst_offset_ns, *stamp > now ? *stamp - now : now - *stamp);
        return GST_PAD_PROBE_OK;
    }
};

// A capture time taken from a sender report is close to the wall clock only if both count from the
// Unix epoch, which is what the five-second bound tests.
TEST(RtspSource, SenderReportTimesCountFromTheUnixEpoch) {
    RtspServer server("h264", false);
    ASSERT_TRUE(server.ready());
    const auto bin = build_ok(source::Rtsp{server.url()});
    SenderReportTimes times;
    // Runs after the bin's own probe on the same pad.
    gst_pad_add_probe(gst::static_pad(child_of(bin.get(), "queue").get(), "sink").get(), GST_PAD_PROBE_TYPE_BUFFER,
                      &SenderReportTimes::record, &times, nullptr);
    SourceRun run(bin);
    ASSERT_TRUE(run.play());
    // The first sender report comes within a few seconds of the session start.
    for (int i = 0; i < 150; ++i) {
        // Draining the bin's output keeps data flowing while up to 150 rounds of 100 ms wait for
        // ten stamped buffers.
        run.pull(100, 100ms);
        const std::lock_guard lock(times.mutex);
        if (times.stamped >= 10) break;
    }
    {
        const std::lock_guard lock(times.mutex);
        ASSERT_GE(times.stamped, 10u) << "no sender report arrived: " << run.error();
        EXPECT_LT(times.worst_offset_ns, 5 * GST_SECOND);
    }
    // After the sender reports, the samples leaving the bin still carry wall-clock stamps.
    const auto samples = run.pull(5, 5s);
    ASSERT_EQ(samples.size(), 5u) << run.error();
    expect_wall_clock_stamps(samples);
}

#else

// Stands in as a skipped test when the build has no RTSP test server.
TEST(RtspSource, NeedsTheTestServer) { GTEST_SKIP() << "gst-rtsp-server was not found: no RTSP test server"; }

#endif

}  // namespace
}  // namespace ov::test
