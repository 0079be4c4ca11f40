// Source bins that receive RTP or an MPEG transport stream on a UDP port.

#include <atomic>
#include <memory>

#include "core/log.hpp"
#include "gst/caps.hpp"
#include "media/capture_time_sei_probes.hpp"
#include "media/codec_elements.hpp"
#include "media/detected_tail.hpp"
#include "media/input_codec.hpp"
#include "media/rtp_input_guard.hpp"
#include "media/source_bins_internal.hpp"
#include "media/timestamp_probes.hpp"

namespace ov::media::detail {
namespace {

// Bursts of a high-rate stream overrun the kernel's default receive buffer.
constexpr int32_t kReceiveBufferBytes = 2 * 1024 * 1024;

// Video of another codec than the stream's is left unlinked, and the source
// would only time out later without saying why.
void warn_of_other_video(GstPad* pad, GstElement* parser) {
    // When "pad-added" fires the pad may not have negotiated caps yet, so the caps it could
    // produce stand in; empty or ANY caps name no media type, and no warning is given.
    gst::CapsPtr caps = gst::CapsPtr::take(gst_pad_get_current_caps(pad));
    if (!caps) caps = gst::CapsPtr::take(gst_pad_query_caps(pad, nullptr));
    if (!caps || gst_caps_is_empty(caps.get()) || gst_caps_is_any(caps.get())) return;
    // Only the first structure is read for the media type.
    const std::string_view media_type = gst_structure_get_name(gst_caps_get_structure(caps.get(), 0));
    if (!media_type.starts_with("video/")) return;
    GstElementFactory* factory = gst_element_get_factory(parser);
    // Non-video streams that fail to link stay silent; only video of the wrong codec (say
    // "video/x-h265" before an H.264 parser) is reported, with the parser's factory name.
    OV_WARN(log::kPipeline, "[MPEG-TS] the transport stream carries {}, which {} cannot take: set StreamOptions.codec to match",
            media_type, factory != nullptr ? GST_OBJECT_NAME(factory) : "the parser");
}

// Runs for each pad tsdemux adds; data is the WeakElement given at connect time, so once the
// parser is gone every new pad is ignored.
void on_demuxer_pad_added(GstElement*, GstPad* pad, gpointer data) {
    try {
        const gst::ElementPtr parser = static_cast<WeakElement*>(data)->get();
        if (!parser) return;
        const gst::PadPtr sink = gst::required_pad(parser.get(), "sink");
        // Whichever stream links first feeds the parser; a pad of another
        // codec fails to link and leaves it free for the next one.
        if (gst_pad_is_linked(sink.get())) return;
        // Caps decide the match: the parser's sink takes only its codec, so a failed link marks
        // another stream.
        if (GST_PAD_LINK_FAILED(gst_pad_link(pad, sink.get()))) warn_of_other_video(pad, parser.get());
    } catch (...) {
        // A streaming thread must not unwind.
    }
}

// Shared with tsdemux's "pad-added" handler.
struct DetectingDemuxerState {
    // The state owns the tail once the builder returns, and lives as long as the signal
    // connection.
    explicit DetectingDemuxerState(std::shared_ptr<DetectedTail> tail) : tail(std::move(tail)) {}
    const std::shared_ptr<DetectedTail> tail;
    // Atomic because pads can be added from streaming threads; true once a video pad has claimed
    // the tail.
    std::atomic<bool> linked{false};
};

// Links the first pad whose media type maps to a supported codec to an entry pad the tail provides
// for that codec; any failure clears the claim so a later pad can try.
void link_detected_pad(DetectingDemuxerState& state, GstPad* pad) {
    gst::CapsPtr caps = gst::CapsPtr::take(gst_pad_get_current_caps(pad));
    if (!caps) caps = gst::CapsPtr::take(gst_pad_query_caps(pad, nullptr));
    if (!caps || gst_caps_is_empty(caps.get()) || gst_caps_is_any(caps.get())) return;
    const std::string_view media_type = gst_structure_get_name(gst_caps_get_structure(caps.get(), 0));
    // Unsupported types give no codec: video gets a warning, and audio or data pads return
    // silently.
    const std::optional<Codec> codec = codec_of_media_type(media_type);
    if (!codec) {
        if (media_type.starts_with("video/")) {
            OV_WARN(log::kPipeline, "[MPEG-TS] the transport stream carries {}, which is not H.264, H.265 or AV1",
                    media_type);
        }
        return;
    }
    // exchange claims the slot atomically: of two pads arriving together, only the one that reads
    // false goes on.
    if (state.linked.exchange(true)) return;  // one video stream
    std::string warning;
    // entry_for can fail and fill warning instead; an empty warning means there is nothing worth
    // reporting.
    const gst::PadPtr sink = state.tail->entry_for(*codec, warning);
    if (!sink) {
        // Released so that a later pad, perhaps of another codec, can still take the tail.
        state.linked.store(false);
        if (!warning.empty()) OV_WARN(log::kPipeline, "[MPEG-TS] {}", warning);
        return;
    }
    // As above, a failed link frees the slot for the next pad.
    if (GST_PAD_LINK_FAILED(gst_pad_link(pad, sink.get()))) state.linked.store(false);
}

void on_detecting_demuxer_pad_added(GstElement*, GstPad* pad, gpointer data) {
    try {
        link_detected_pad(*static_cast<DetectingDemuxerState*>(data), pad);
    } catch (...) {
        // A streaming thread must not unwind.
    }
}

}  // namespace

// The demuxer's outputs are left unlinked here; the tail builds the chain for whichever codec
// arrives, ending at the identity element, which gives the bin its source before any codec is
// known.
gst::ElementResult build_detecting_mpegts_bin(gst::ElementPtr source, const DetectedOutput& wanted) {
    gst::ElementPtr bin = gst::make_bin("src_bin");
    OV_TRY_ELEMENT(demuxer, gst::make_element({"tsdemux", std::nullopt, {}}));
    OV_TRY_ELEMENT(exit, gst::make_element({"identity", std::nullopt, {}}));
    const gst::ElementPtr elements[] = {source, demuxer, exit};
    if (auto error = gst::add_elements(bin.get(), elements)) return *error;
    if (auto error = gst::link(source.get(), demuxer.get())) return *error;
    // nullptr where the WHEP bin passes its queue: here the demuxer pad links straight to the
    // entry pad the tail returns.
    auto tail = std::make_shared<DetectedTail>(bin.get(), nullptr, exit.get(), wanted, false);
    // Runs before the handler is connected, so a failure returns an error while no pad can yet
    // link.
    if (auto error = tail->prepare_encoder()) return *error;
    // The connection owns the state; delete_handler_state frees it when the handler is
    // disconnected or the demuxer is finalized.
    g_signal_connect_data(demuxer.get(), "pad-added", G_CALLBACK(on_detecting_demuxer_pad_added),
                          new DetectingDemuxerState(std::move(tail)), delete_handler_state<DetectingDemuxerState>,
                          GConnectFlags{});
    return finish_with_src(std::move(bin), exit.get());
}

gst::ElementResult build_udp_rtp_bin(const source::UdpRtp& udp, Codec codec) {
    gst::ElementPtr bin = gst::make_bin("src_bin");
    // udpsrc cannot tell what the packets hold, so the caps name the payload; 90000 is the usual
    // RTP clock rate for video.
    const std::string encoding = codec_names(codec).rtp_encoding;
    const auto caps = gst::make_caps("application/x-rtp", {{"media", std::string("video")},
                                                           {"encoding-name", encoding},
                                                           {"clock-rate", int32_t{90000}}});
    // do-timestamp stamps each packet with its arrival time.
    OV_TRY_ELEMENT(source, gst::make_element({"udpsrc",
                                              std::nullopt,
                                              {{"port", static_cast<int32_t>(udp.port)},
                                               {"caps", caps},
                                               {"do-timestamp", true},
                                               {"buffer-size", kReceiveBufferBytes}}}));
    OV_TRY_ELEMENT(queue, make_plain_queue());
    // A 10 ms latency keeps the added delay small; drop-on-latency drops packets that miss it
    // rather than holding the stream back.
    OV_TRY_ELEMENT(jitter, gst::make_element({"rtpjitterbuffer",
                                              std::nullopt,
                                              {{"latency", 10u}, {"drop-on-latency", true}}}));
    OV_TRY_ELEMENT(depayloader, make_depayloader(codec));
    OV_TRY_ELEMENT(parser, make_parser(codec));
    // Before the jitter buffer, which would otherwise warn about every
    // invalid packet, and hand the depayloader what it cannot take.
    drop_invalid_rtp(gst::required_pad(jitter.get(), "sink").get(), codec);
    // Gives each packet the sender's capture time from its header extension, or the wall clock
    // when the extension is absent; the next two calls carry those metas through depayloading and
    // parsing.
    read_rtp_timestamp_extension(jitter.get());
    carry_timestamps(depayloader.get());
    carry_timestamps(parser.get());
    // Only buffers still without a source timestamp get the wall clock; false turns the warning
    // off.
    stamp_wall_clock_fallback(parser.get(), false);
    const gst::ElementPtr chain[] = {source, queue, jitter, depayloader, parser};
    if (auto error = add_and_link(bin.get(), chain)) return *error;
    return finish_with_src(std::move(bin), parser.get());
}

gst::ElementResult build_mpegts_bin(gst::ElementPtr source, Codec codec) {
    gst::ElementPtr bin = gst::make_bin("src_bin");
    OV_TRY_ELEMENT(demuxer, gst::make_element({"tsdemux", std::nullopt, {}}));
    OV_TRY_ELEMENT(parser, make_parser(codec));
    // The sender's capture time travels inside the video; the receiver's clock stands in without it.
    read_capture_time_sei(parser.get(), codec);
    stamp_wall_clock_fallback(parser.get(), false);
    const gst::ElementPtr elements[] = {source, demuxer, parser};
    if (auto error = gst::add_elements(bin.get(), elements)) return *error;
    if (auto error = gst::link(source.get(), demuxer.get())) return *error;
    // A weak reference, so the handler never keeps the parser alive.
    g_signal_connect_data(demuxer.get(), "pad-added", G_CALLBACK(on_demuxer_pad_added), new WeakElement(parser.get()),
                          delete_handler_state<WeakElement>, GConnectFlags{});
    return finish_with_src(std::move(bin), parser.get());
}

gst::ElementResult make_mpegts_receiver(const source::UdpMpegTs& udp) {
    // The caps tell tsdemux it gets a transport stream, as the capsfilter does for SRT.
    return gst::make_element({"udpsrc",
                              std::nullopt,
                              {{"port", static_cast<int32_t>(udp.port)},
                               {"caps", gst::make_caps("video/mpegts", {{"systemstream", true}})},
                               {"do-timestamp", true},
                               {"buffer-size", kReceiveBufferBytes}}});
}

gst::ElementResult build_udp_mpegts_bin(const source::UdpMpegTs& udp, Codec codec) {
    OV_TRY_ELEMENT(source, make_mpegts_receiver(udp));
    return build_mpegts_bin(std::move(source), codec);
}

}  // namespace ov::media::detail
