#include "media/sink_bins.hpp"

#include <fmt/format.h>

#include <atomic>
#include <vector>

#include "core/log.hpp"
#include "core/raw_formats.hpp"
#include "gst/caps.hpp"
#include "gst/element.hpp"
#include "media/codec_elements.hpp"
#include "media/recording_split.hpp"
#include "media/display_check.hpp"
#include "media/encoded_backlog.hpp"
#include "media/sample_durations.hpp"
#include "media/srt_elements.hpp"
#include "media/timestamp_probes.hpp"
#include "media/track_timescale.hpp"
#include "media/file_ends.hpp"
#include "media/whip_link.hpp"
#include "gst/handle.hpp"
#include "gst/walk.hpp"

namespace ov::media {
namespace {

using ElementList = std::vector<gst::ElementPtr>;

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

gst::ElementResult make_rtp_caps_filter(Codec codec) {
    auto caps = gst::make_caps("application/x-rtp", {{"media", std::string{"video"}},
                                                      {"encoding-name", std::string{codec_names(codec).rtp_encoding}},
                                                      {"clock-rate", int32_t{90000}},
                                                      {"payload", int32_t{96}}});
    return gst::make_element({"capsfilter", "video_rtp_filter", {{"caps", std::move(caps)}}});
}

// Sinks behind an RTP session skip the preroll: RTCP only exists once the
// pipeline plays, so its sink would hold the state change forever.
gst::ElementResult make_udpsink(const std::string& host, uint32_t port, bool skip_preroll) {
    std::vector<gst::Property> properties{{"host", host}, {"port", static_cast<int32_t>(port)}, {"sync", false}};
    if (skip_preroll) properties.push_back({"async", false});
    return gst::make_element({"udpsink", std::nullopt, std::move(properties)});
}

// The bin and the pad its ghost "sink" exposes, once every element is in.
gst::ElementResult finish(gst::ElementPtr bin, GstPad* input) {
    if (auto error = gst::expose_pad(bin.get(), input)) return *error;
    return bin;
}

gst::PadPtr request_pad(GstElement* element, const char* name_template) {
    gst::PadPtr pad = gst::PadPtr::take(gst_element_request_pad_simple(element, name_template));
    if (!pad) {
        throw InternalFault(
            fmt::format("element '{}' gave no '{}' pad", gst::element_name(element), name_template));
    }
    return pad;
}

void link_pads(GstPad* src, GstPad* sink) {
    if (GST_PAD_LINK_FAILED(gst_pad_link(src, sink))) {
        throw InternalFault(fmt::format("failed to link pads '{}' and '{}'", GST_PAD_NAME(src), GST_PAD_NAME(sink)));
    }
}

// The rtpbin that webrtcbin makes for itself when it is created.
gst::ElementPtr inner_rtpbin(GstElement* webrtcbin) {
    gst::ElementPtr found;
    gst::for_each_element(GST_BIN(webrtcbin), false, [&](GstElement* child) {
        if (!gst::made_by(child, "rtpbin")) return gst::Walk::Continue;
        found = gst::ElementPtr::ref(child);
        return gst::Walk::Stop;
    });
    return found;
}

gst::ElementResult build_whip(gst::ElementPtr bin, Codec codec, size_t index) {
    auto filter = make_rtp_caps_filter(codec);
    if (!filter) return filter;
    // A fixed SSRC, so the offer can name it: media servers route what they
    // receive by the SSRCs of the offer.
    {
        GstCaps* fixed = nullptr;
        g_object_get(filter.value().get(), "caps", &fixed, nullptr);
        const gst::CapsPtr caps = gst::CapsPtr::take(gst_caps_make_writable(fixed));
        gst_caps_set_simple(caps.get(), "ssrc", G_TYPE_UINT, g_random_int(), nullptr);
        g_object_set(filter.value().get(), "caps", caps.get(), nullptr);
    }
    auto webrtc = gst::make_element({"webrtcbin",
                                     fmt::format("webrtcbin_{}", index),
                                     {{"bundle-policy", gst::FromString{"max-bundle"}}, {"latency", gst::FromString{"20"}}}});
    if (!webrtc) return webrtc;
    attach_whip_link(webrtc.value().get());
    // Sender reports carry capture times rather than send times, and sources
    // that time out stay in the session so a stalled receiver does not lose
    // its SSRC state.
    if (gst::ElementPtr rtpbin = inner_rtpbin(webrtc.value().get())) {
        gst::set_property(rtpbin.get(), "rtcp-sync-send-time", false);
        gst::set_property(rtpbin.get(), "autoremove", false);
    }
    const ElementList chain{filter.value(), webrtc.value()};
    if (auto error = gst::add_elements(bin.get(), chain)) return *error;
    if (auto error = gst::link(filter.value().get(), webrtc.value().get())) return *error;
    return finish(std::move(bin), gst::required_pad(filter.value().get(), "sink").get());
}

gst::ElementResult build_udp_rtp(gst::ElementPtr bin, const sink::UdpRtp& udp, Codec codec, bool live) {
    auto filter = make_rtp_caps_filter(codec);
    if (!filter) return filter;
    if (!live) {
        // Files and image sequences play at their own pace; receiver reports
        // would only describe a replay, so RTP goes out on its own.
        auto udpsink = make_udpsink(udp.host, udp.port, false);
        if (!udpsink) return udpsink;
        const ElementList chain{filter.value(), udpsink.value()};
        if (auto error = gst::add_elements(bin.get(), chain)) return *error;
        if (auto error = gst::link_chain(chain)) return *error;
        add_first_buffer_sink_log(udpsink.value().get(), "UDP");
        return finish(std::move(bin), gst::required_pad(filter.value().get(), "sink").get());
    }

    auto rtpbin = gst::make_element({"rtpbin",
                                     "udp_rtpbin",
                                     {{"rtcp-sync-send-time", false}, {"ntp-time-source", gst::FromString{"unix"}}}});
    if (!rtpbin) return rtpbin;
    auto rtp_sink = make_udpsink(udp.host, udp.port, true);
    if (!rtp_sink) return rtp_sink;
    // RTCP goes to the port above the RTP port; 65535 has none, and a stream
    // that only lacks receiver statistics is still worth sending.
    gst::ElementPtr rtcp_sink;
    if (udp.port < 65535) {
        auto made = make_udpsink(udp.host, udp.port + 1u, true);
        if (!made) return made;
        rtcp_sink = std::move(made).value();
    } else {
        OV_WARN(log::kPipeline, "[UDP sink] no RTCP port above 65535; sending RTP without RTCP");
    }
    ElementList chain{filter.value(), rtpbin.value(), rtp_sink.value()};
    if (rtcp_sink) chain.push_back(rtcp_sink);
    if (auto error = gst::add_elements(bin.get(), chain)) return *error;

    GstElement* session = rtpbin.value().get();
    const gst::PadPtr rtp_in = request_pad(session, "send_rtp_sink_0");
    link_pads(gst::required_pad(filter.value().get(), "src").get(), rtp_in.get());
    link_pads(gst::required_pad(session, "send_rtp_src_0").get(), gst::required_pad(rtp_sink.value().get(), "sink").get());
    if (rtcp_sink) {
        const gst::PadPtr rtcp_out = request_pad(session, "send_rtcp_src_0");
        link_pads(rtcp_out.get(), gst::required_pad(rtcp_sink.get(), "sink").get());
    }
    add_first_buffer_sink_log(rtp_sink.value().get(), "UDP");
    return finish(std::move(bin), gst::required_pad(filter.value().get(), "sink").get());
}

// Whether the muxer maps AV1 by default. A muxer that knows AV1 only as a
// custom mapping (switched on by "enable-custom-mappings") writes streams
// that other demuxers do not take, and its teardown has crashed with it.
bool carries_av1(GstElement* mux) {
    if (gst::has_property(mux, "enable-custom-mappings")) return false;
    GstElementFactory* factory = gst_element_get_factory(mux);
    const gst::CapsPtr av1 = gst::make_caps("video/x-av1", {});
    return factory != nullptr && gst_element_factory_can_sink_any_caps(factory, av1.get());
}

// Seven transport packets (1316 bytes) fill one datagram below a 1500-byte
// MTU, and one SRT payload likewise; a receiver that joins late decodes from
// the next key frame, which carries the parameter sets.
gst::ElementResult build_mpegts_sender(gst::ElementPtr bin, gst::ElementResult sender, Codec codec, const char* label) {
    auto mux = gst::make_element({"mpegtsmux", std::nullopt, {{"alignment", int32_t{7}}}});
    if (!mux) return mux;
    if (!sender) return sender;
    if (codec == Codec::AV1 && !carries_av1(mux.value().get())) {
        return OV_BUILD_ERROR(fmt::format("the {} MPEG-TS sink cannot carry AV1: this GStreamer's mpegtsmux maps AV1 "
                                          "only under a custom mapping that other receivers do not read, or not at "
                                          "all; use H.264 or H.265 for MPEG-TS",
                                          label));
    }
    const ElementList chain{mux.value(), sender.value()};
    if (auto error = gst::add_elements(bin.get(), chain)) return *error;
    if (auto error = gst::link_chain(chain)) return *error;
    add_first_buffer_sink_log(sender.value().get(), label);
    const gst::PadPtr input = request_pad(mux.value().get(), "sink_%d");
    return finish(std::move(bin), input.get());
}

gst::ElementResult build_udp_mpegts(gst::ElementPtr bin, const sink::UdpMpegTs& udp, Codec codec) {
    return build_mpegts_sender(std::move(bin), make_udpsink(udp.host, udp.port, false), codec, "UDP");
}

gst::ElementResult build_srt(gst::ElementPtr bin, const sink::Srt& srt, Codec codec) {
    return build_mpegts_sender(std::move(bin), make_srt_sink(srt.uri), codec, "SRT");
}

// A recording must survive a crash of the process: the muxer writes a
// fragment every second, each readable without the index that only a clean
// end of stream writes; at that end the fragments become an ordinary file with
// one index (so players and frame counts see a plain MP4, however long).
// Robust muxing, the other way to survive a crash, reserves index space for a
// maximum duration fixed in advance, which a recording of unknown length has
// not.
constexpr uint32_t kFragmentMs = 1000;
constexpr const char* kFirstMoovThenFinalise = "first-moov-then-finalise";

void write_in_fragments(GstElement* mux) {
    if (!gst::has_property(mux, "fragment-duration") || !gst::has_property(mux, "fragment-mode")) return;
    gst::set_property(mux, "fragment-duration", kFragmentMs);
    gst::set_property_from_string(mux, "fragment-mode", kFirstMoovThenFinalise);
}

gst::ElementResult build_file(gst::ElementPtr bin, const sink::File& file) {
    auto writer = add_mp4_writer(bin.get(), file.location);
    if (!writer) return writer.take_error();
    return finish(std::move(bin), writer.value().input.get());
}

gst::ElementResult build_fake(gst::ElementPtr bin) {
    auto fakesink = gst::make_element({"fakesink", std::nullopt, {{"sync", false}}});
    if (!fakesink) return fakesink;
    if (auto error = gst::add_element(bin.get(), fakesink.value().get())) return *error;
    return finish(std::move(bin), gst::required_pad(fakesink.value().get(), "sink").get());
}

gst::ElementResult build_display(gst::ElementPtr bin, bool live) {
    auto display = open_display();
    if (!display) return OV_BUILD_ERROR("Sink.display() needs a display: " + display.error());
    hold_display(bin.get(), std::move(display).value());
    auto convert = gst::make_element({"videoconvert", std::nullopt, {}});
    if (!convert) return convert;
    // A live picture is shown as it arrives; a file plays at its own pace.
    std::vector<gst::Property> properties;
    if (live) properties.push_back({"sync", false});
    auto window = gst::make_element({"autovideosink", std::nullopt, std::move(properties)});
    if (!window) return window;
    const ElementList chain{convert.value(), window.value()};
    if (auto error = gst::add_elements(bin.get(), chain)) return *error;
    if (auto error = gst::link_chain(chain)) return *error;
    return finish(std::move(bin), gst::required_pad(convert.value().get(), "sink").get());
}

gst::ElementResult build_app(gst::ElementPtr bin, const sink::App& app) {
    if (auto problem = raw_format_problem("Sink.app", app.format)) return OV_BUILD_ERROR(*problem);
    auto convert = gst::make_element({"videoconvert", std::nullopt, {}});
    if (!convert) return convert;
    carry_timestamps(convert.value().get());
    // Every frame handed to the program has a capture time, even from a
    // custom source that never set one.
    stamp_wall_clock_fallback(convert.value().get(), false);
    // Only the newest frame is kept: a slow reader skips frames instead of
    // holding back the stream. It renders without a clock, so it need not
    // preroll either: a file's first frame goes to the program as it comes
    // instead of waiting while the pipeline moves on to playing.
    auto appsink = gst::make_element({"appsink",
                                      "appsink",
                                      {{"caps", gst::make_caps("video/x-raw", {{"format", app.format}})},
                                       {"sync", false},
                                       {"async", false},
                                       {"max-buffers", 1u},
                                       {"drop", true}}});
    if (!appsink) return appsink;
    const ElementList chain{convert.value(), appsink.value()};
    if (auto error = gst::add_elements(bin.get(), chain)) return *error;
    if (auto error = gst::link_chain(chain)) return *error;
    return finish(std::move(bin), gst::required_pad(convert.value().get(), "sink").get());
}

gst::CapsPtr encoded_caps(Codec codec) {
    const char* media_type = codec_names(codec).media_type;
    // AV1 parsers offer OBU streams aligned to temporal units, never byte-stream.
    if (codec == Codec::AV1) {
        return gst::make_caps(media_type, {{"stream-format", std::string{"obu-stream"}},
                                           {"alignment", std::string{"tu"}}});
    }
    return gst::make_caps(media_type, {{"stream-format", std::string{"byte-stream"}},
                                       {"alignment", std::string{"au"}}});
}

gst::ElementResult build_app_encoded(gst::ElementPtr bin, Codec codec) {
    // Every access unit is kept: encoded video cannot skip frames. As the
    // raw sink, it renders without a clock and does not preroll.
    auto appsink = gst::make_element({"appsink",
                                      "appsink_encoded",
                                      {{"caps", encoded_caps(codec)},
                                       {"sync", false},
                                       {"async", false},
                                       {"max-buffers", 0u},
                                       {"drop", false}}});
    if (!appsink) return appsink;
    watch_encoded_backlog(appsink.value().get());
    if (auto error = gst::add_element(bin.get(), appsink.value().get())) return *error;
    return finish(std::move(bin), gst::required_pad(appsink.value().get(), "sink").get());
}

struct FirstBufferLog {
    std::string label;
    std::atomic<bool> logged{false};
};

GstPadProbeReturn log_first_buffer(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* state = static_cast<FirstBufferLog*>(data);
    try {
        if (!state->logged.exchange(true)) OV_INFO(log::kPipeline, "[{} sink] Streaming", state->label);
    } catch (...) {
        // A failed log line must never stop the stream.
    }
    return GST_PAD_PROBE_REMOVE;
}

}  // namespace

OutputKind wanted_input(const SinkKind& sink) {
    return std::visit(Overloaded{
                          [](const sink::Whip&) { return OutputKind::Rtp; },
                          [](const sink::UdpRtp&) { return OutputKind::Rtp; },
                          [](const sink::UdpMpegTs&) { return OutputKind::Encoded; },
                          [](const sink::Srt&) { return OutputKind::Encoded; },
                          [](const sink::File&) { return OutputKind::Encoded; },
                          [](const sink::AppEncoded&) { return OutputKind::Encoded; },
                          [](const sink::Display&) { return OutputKind::Raw; },
                          [](const sink::App&) { return OutputKind::Raw; },
                          [](const sink::Fake&) { return OutputKind::Raw; },
                      },
                      sink);
}

Result<Mp4Writer, BuildError> add_mp4_writer(GstElement* bin, const std::string& location) {
    auto mux = gst::make_element({"qtmux", std::nullopt, {}});
    if (!mux) return mux.take_error();
    write_in_fragments(mux.value().get());
    auto filesink = gst::make_element({"filesink", std::nullopt, {{"location", location}}});
    if (!filesink) return filesink.take_error();
    const ElementList chain{mux.value(), filesink.value()};
    if (auto error = gst::add_elements(bin, chain)) return *error;
    if (auto error = gst::link_chain(chain)) return *error;
    gst::PadPtr input = request_pad(mux.value().get(), "video_%u");
    fill_missing_durations(input.get());
    keep_track_timescale_in_range(input.get());
    note_file_data(input.get(), filesink.value().get());
    // Muxers of older GStreamer versions stamp the file with the time of writing only.
    if (gst::has_property(mux.value().get(), "creation-time")) set_creation_time(input.get(), mux.value().get());
    return Mp4Writer{mux.value(), filesink.value(), std::move(input)};
}

gst::ElementResult build_sink_bin(const SinkKind& sink, Codec codec, bool live, size_t index) {
    gst::ElementPtr bin = gst::make_bin(fmt::format("sink_bin_{}", index));
    return std::visit(Overloaded{
                          [&](const sink::Whip&) { return build_whip(std::move(bin), codec, index); },
                          [&](const sink::UdpRtp& udp) { return build_udp_rtp(std::move(bin), udp, codec, live); },
                          [&](const sink::UdpMpegTs& udp) { return build_udp_mpegts(std::move(bin), udp, codec); },
                          [&](const sink::Srt& srt) { return build_srt(std::move(bin), srt, codec); },
                          [&](const sink::File& file) {
                              auto built = build_file(std::move(bin), file);
                              if (built) hold_size_changes(built.value().get(), index);
                              return built;
                          },
                          [&](const sink::Fake&) { return build_fake(std::move(bin)); },
                          [&](const sink::Display&) { return build_display(std::move(bin), live); },
                          [&](const sink::App& app) { return build_app(std::move(bin), app); },
                          [&](const sink::AppEncoded&) { return build_app_encoded(std::move(bin), codec); },
                      },
                      sink);
}

void add_first_buffer_sink_log(GstElement* element, std::string label) {
    const gst::PadPtr pad = gst::required_pad(element, "sink");
    auto* state = new FirstBufferLog{std::move(label)};
    gst_pad_add_probe(pad.get(), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      log_first_buffer, state, [](gpointer data) { delete static_cast<FirstBufferLog*>(data); });
}

}  // namespace ov::media
