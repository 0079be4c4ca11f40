/*
 * Maps media types, RTP encoding names and parser elements to a Codec by comparing them with
 * codec_names for H264, H265 and AV1. It finds a file's codec by running a small filesrc to
 * parsebin pipeline until parsebin exposes a pad whose caps name a known codec. It also names the
 * parser or decoder this machine lacks, and builds the error text with the package to install.
 * ProbeState is written on a streaming thread and polled by the calling thread, and its lifetime
 * follows the signal handler.
 */
#include "media/input_codec.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "gst/caps.hpp"
#include "gst/element.hpp"
#include "gst/init.hpp"
#include "media/codec_elements.hpp"

namespace ov::media {
namespace {

// A local file shows its streams within a few reads; a file that shows none
// in this time is left for the stream to report.
constexpr auto kProbeLimit = std::chrono::seconds(5);
// The longest each loop round waits on the bus before it checks stop, the codec found and the
// deadline again.
constexpr auto kProbeStep = std::chrono::milliseconds(20);

// Written by parsebin's "pad-added" on a streaming thread, read by the probing thread.
struct ProbeState {
    // -1 while nothing is found; otherwise a Codec stored as int.
    std::atomic<int> codec{-1};
};

void on_probe_pad_added(GstElement*, GstPad* pad, gpointer data) {
    auto& state = *static_cast<ProbeState*>(data);
    gst::CapsPtr caps = gst::CapsPtr::take(gst_pad_get_current_caps(pad));
    // A pad may not have negotiated yet, so the caps it could produce are queried instead.
    if (!caps) caps = gst::CapsPtr::take(gst_pad_query_caps(pad, nullptr));
    // Empty or ANY caps carry no media type to look up.
    if (!caps || gst_caps_is_empty(caps.get()) || gst_caps_is_any(caps.get())) return;
    const auto codec = codec_of_media_type(gst_structure_get_name(gst_caps_get_structure(caps.get(), 0)));
    if (!codec) return;
    // The exchange succeeds only while the value is still -1, so the first known codec wins and a
    // later pad cannot overwrite it.
    int none = -1;
    state.codec.compare_exchange_strong(none, static_cast<int>(*codec));
}

// Runs when the handler is disconnected, at the latest when parsebin is finalized.
void free_probe_state(gpointer data, GClosure*) { delete static_cast<ProbeState*>(data); }

}  // namespace

std::optional<Codec> codec_of_media_type(std::string_view media_type) {
    // A name matching none of the three codecs yields nothing.
    for (const Codec codec : {Codec::H264, Codec::H265, Codec::AV1}) {
        if (media_type == codec_names(codec).media_type) return codec;
    }
    return std::nullopt;
}

std::optional<Codec> codec_of_rtp_encoding(std::string_view encoding) {
    for (const Codec codec : {Codec::H264, Codec::H265, Codec::AV1}) {
        if (encoding == codec_names(codec).rtp_encoding) return codec;
    }
    return std::nullopt;
}

std::optional<Codec> codec_of_parser(GstElement* parser) {
    for (const Codec codec : {Codec::H264, Codec::H265, Codec::AV1}) {
        if (gst::made_by(parser, codec_names(codec).parser)) return codec;
    }
    return std::nullopt;
}

std::optional<Codec> codec_of_source_bin(GstElement* source_bin) {
    const gst::PadPtr src = gst::static_pad(source_bin, "src");
    // Only a ghost pad leads to a parser; any other "src" pad gives no answer.
    if (!src || !GST_IS_GHOST_PAD(src.get())) return std::nullopt;
    const gst::PadPtr target = gst::PadPtr::take(gst_ghost_pad_get_target(GST_GHOST_PAD(src.get())));
    if (!target) return std::nullopt;
    const gst::ElementPtr parser = gst::ElementPtr::take(gst_pad_get_parent_element(target.get()));
    if (!parser) return std::nullopt;
    return codec_of_parser(parser.get());
}

std::optional<Codec> probe_file_codec(const std::string& location, const StopSignal& stop) {
    gst::ElementPtr pipeline = gst::ElementPtr::ref(gst_pipeline_new("codec_probe"));
    auto source = gst::make_element({"filesrc", std::nullopt, {{"location", location}}});
    auto demuxer = gst::make_element({"parsebin", std::nullopt, {}});
    if (!source || !demuxer) return std::nullopt;
    const gst::ElementPtr chain[] = {source.value(), demuxer.value()};
    // A non-null result from either call means failure, and the caller then gets no codec, the
    // same as for an unknown file.
    if (gst::add_elements(pipeline.get(), chain) || gst::link_chain(chain)) return std::nullopt;
    auto* state = new ProbeState;
    g_signal_connect_data(demuxer.value().get(), "pad-added", G_CALLBACK(on_probe_pad_added), state,
                          free_probe_state, GConnectFlags{});
    // Kept alive past the pipeline's end: the handler's state goes with the element.
    const gst::ElementPtr keep = demuxer.value();

    const gst::BusPtr bus = gst::BusPtr::take(gst_element_get_bus(pipeline.get()));
    // PAUSED is enough: while prerolling, data flows far enough for parsebin to find types and add
    // pads.
    gst_element_set_state(pipeline.get(), GST_STATE_PAUSED);
    const auto deadline = std::chrono::steady_clock::now() + kProbeLimit;
    bool ended = false;
    // The loop ends at the first of these: stop raised, an error or EOS on the bus, a codec found,
    // or five seconds gone.
    while (!stop.load() && !ended && state->codec.load() < 0 && std::chrono::steady_clock::now() < deadline) {
        const gst::MessagePtr message = gst::MessagePtr::take(gst_bus_timed_pop_filtered(
            bus.get(), std::chrono::duration_cast<std::chrono::nanoseconds>(kProbeStep).count(),
            static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS)));
        // The filter passes only errors and EOS, and either one ends the probe.
        ended = static_cast<bool>(message);
    }
    const int found = state->codec.load();
    // Reached on every path after the loop, found or not, so the pipeline is always torn down
    // before returning.
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    // A stream closed meanwhile is not built: what was found no longer matters.
    if (found < 0 || stop.load()) return std::nullopt;
    return static_cast<Codec>(found);
}

std::string_view package_of_element(std::string_view factory) {
    if (factory.starts_with("avdec_")) return "gstreamer1.0-libav";
    if (factory == "h264parse" || factory == "h265parse" || factory == "av1parse" || factory == "av1dec" ||
        factory == "dav1ddec" || factory == "rtpav1depay") {
        return "gstreamer1.0-plugins-bad";
    }
    // For example, "rtph265depay" misses every earlier test and falls to this prefix, giving
    // plugins-good.
    if (factory.starts_with("rtph26")) return "gstreamer1.0-plugins-good";
    // An empty view makes undecodable_message leave out the install hint.
    return {};
}

std::string undecodable_message(Codec input, std::string_view missing_element) {
    const std::string_view package = package_of_element(missing_element);
    if (package.empty()) {
        return fmt::format("the input is {} video, which cannot be decoded here: the GStreamer element {} is missing",
                           plain_name(input), missing_element);
    }
    return fmt::format("the input is {} video, which cannot be decoded here: the GStreamer element {} is missing "
                       "(install {})",
                       plain_name(input), missing_element, package);
}

std::optional<std::string> missing_decoding_element(Codec codec) {
    // The parser is checked first, so when both elements are missing the parser is the one named.
    for (const char* factory : {codec_names(codec).parser, decoder_factory(codec)}) {
        if (!gst::factory_exists(factory)) return std::string(factory);
    }
    return std::nullopt;
}

}  // namespace ov::media
