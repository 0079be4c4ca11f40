// The RTSP source bin: rtspsrc with its dynamic pads linked to a fixed
// queue-depayloader-parser chain, and the sender's capture times from RTCP
// turned into source timestamps.

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <string_view>

#include "core/log.hpp"
#include "media/capture_time_sei_probes.hpp"
#include "media/codec_elements.hpp"
#include "media/detected_tail.hpp"
#include "media/input_codec.hpp"
#include "media/received_capture_time.hpp"
#include "media/rtp_input_guard.hpp"
#include "media/source_bins_internal.hpp"
#include "media/source_timestamp.hpp"
#include "media/timestamp_probes.hpp"

namespace ov::media::detail {
namespace {

// Shared by the "pad-added" and "pad-removed" handlers of one rtspsrc. They
// may run concurrently on rtspsrc's threads, hence the atomic flag.
struct RtspPadState {
    RtspPadState(GstElement* queue, std::string encoding) : queue(queue), expected_encoding(std::move(encoding)) {}
    RtspPadState(GstElement* queue, std::shared_ptr<DetectedTail> tail) : queue(queue), tail(std::move(tail)) {}
    WeakElement queue;
    const std::string expected_encoding;
    // Set when the codec is read from the session description instead of expected.
    const std::shared_ptr<DetectedTail> tail;
    std::atomic<bool> connected{false};
};
using SharedPadState = std::shared_ptr<RtspPadState>;

// The caps that decide whether a pad is ours: its fixed current caps, or what
// it can produce.
gst::CapsPtr pad_caps(GstPad* pad) {
    gst::CapsPtr caps = gst::CapsPtr::take(gst_pad_get_current_caps(pad));
    if (caps && gst_caps_is_fixed(caps.get())) return caps;
    return gst::CapsPtr::take(gst_pad_query_caps(pad, nullptr));
}

void link_rtsp_pad(RtspPadState& state, GstPad* pad) {
    if (state.connected.load()) return;
    const gst::ElementPtr queue = state.queue.get();
    if (!queue) return;

    const gst::CapsPtr caps = pad_caps(pad);
    if (gst_caps_is_empty(caps.get())) {
        OV_WARN(log::kPipeline, "Ignoring RTSP pad with empty caps");
        return;
    }
    if (!gst_caps_is_fixed(caps.get())) return;
    const GstStructure* structure = gst_caps_get_structure(caps.get(), 0);
    const char* media = gst_structure_get_string(structure, "media");
    // Audio and other streams of the session are not used.
    if (!gst_structure_has_name(structure, "application/x-rtp") || media == nullptr ||
        std::string_view(media) != "video") {
        return;
    }
    const char* encoding = gst_structure_get_string(structure, "encoding-name");
    if (state.tail) {
        const std::optional<Codec> codec = encoding ? codec_of_rtp_encoding(encoding) : std::nullopt;
        if (!codec) {
            const std::string found = encoding ? fmt::format("Some(\"{}\")", encoding) : std::string("None");
            OV_WARN(log::kPipeline, "Ignoring RTSP pad with encoding {}, expected H264, H265 or AV1", found);
            return;
        }
        std::string warning;
        if (!state.tail->entry_for(*codec, warning)) {
            if (!warning.empty()) OV_WARN(log::kPipeline, "Ignoring RTSP pad: {}", warning);
            return;
        }
    } else if (encoding == nullptr || state.expected_encoding != encoding) {
        const std::string found = encoding ? fmt::format("Some(\"{}\")", encoding) : std::string("None");
        OV_WARN(log::kPipeline, "Ignoring RTSP pad with encoding {}, expected {}", found, state.expected_encoding);
        return;
    }

    const gst::PadPtr sink = gst::required_pad(queue.get(), "sink");
    if (gst_pad_is_linked(sink.get()) || !gst_pad_can_link(pad, sink.get())) return;
    const GstPadLinkReturn result = gst_pad_link(pad, sink.get());
    if (GST_PAD_LINK_FAILED(result)) {
        OV_WARN(log::kPipeline, "Failed to link RTSP source pad: {}", link_failure_reason(result));
        return;
    }
    state.connected.store(true);
    OV_INFO(log::kPipeline, "[RTSP] Source connected");
}

void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
    try {
        link_rtsp_pad(**static_cast<SharedPadState*>(data), pad);
    } catch (...) {
        // A streaming thread must not unwind; a missing queue pad cannot happen.
    }
}

// rtspsrc removes and re-adds its pads when it reconnects; the new video pad
// must find the queue free again.
void on_pad_removed(GstElement*, GstPad* pad, gpointer data) {
    RtspPadState& state = **static_cast<SharedPadState*>(data);
    if (!state.connected.load()) return;
    const gst::ElementPtr queue = state.queue.get();
    if (!queue) return;
    const gst::PadPtr sink = gst::static_pad(queue.get(), "sink");
    if (sink) gst_pad_unlink(pad, sink.get());
    // GStreamer unlinks a pad before announcing its removal, so the removed
    // pad cannot be asked; the queue's input tells whether it was the video pad
    // (a removed audio pad leaves the video link in place).
    if (!sink || !gst_pad_is_linked(sink.get())) state.connected.store(false);
}

void on_new_manager(GstElement*, GstElement* manager, gpointer) {
    try {
        if (gst::has_property(manager, "add-reference-timestamp-meta")) {
            gst::set_property(manager, "add-reference-timestamp-meta", true);
        }
    } catch (...) {
        // Never unwind into GStreamer; without the metas the fallback stamps frames.
    }
}

gst::ElementResult make_rtsp_receiver(const source::Rtsp& rtsp) {
    auto source = gst::make_element({"rtspsrc",
                                     std::nullopt,
                                     {{"location", rtsp.url}, {"latency", 50u}, {"drop-on-latency", true}}});
    if (source) g_signal_connect(source.value().get(), "new-manager", G_CALLBACK(on_new_manager), nullptr);
    return source;
}

// The queue behind rtspsrc, where the sender's times from RTCP are moved to the Unix epoch.
gst::ElementResult make_rebasing_queue() {
    auto queue = make_plain_queue();
    if (queue) {
        rebase_sender_report_times(gst::required_pad(queue.value().get(), "sink").get());
    }
    return queue;
}

}  // namespace

gst::ElementResult build_rtsp_bin(const source::Rtsp& rtsp, Codec codec) {
    gst::ElementPtr bin = gst::make_bin("src_bin");
    OV_TRY_ELEMENT(source, make_rtsp_receiver(rtsp));
    OV_TRY_ELEMENT(queue, make_rebasing_queue());
    OV_TRY_ELEMENT(depayloader, make_depayloader(codec));
    OV_TRY_ELEMENT(parser, make_parser(codec));

    drop_invalid_rtp(gst::required_pad(depayloader.get(), "sink").get(), codec);
    carry_timestamps(depayloader.get());
    carry_timestamps(parser.get());
    // Times from RTCP sender reports, once there are any, win over those in the video.
    read_capture_time_sei(parser.get(), codec);
    stamp_wall_clock_fallback(parser.get(), false);

    const gst::ElementPtr elements[] = {source, queue, depayloader, parser};
    if (auto error = gst::add_elements(bin.get(), elements)) return *error;
    const gst::ElementPtr chain[] = {queue, depayloader, parser};
    if (auto error = gst::link_chain(chain)) return *error;

    const auto state = std::make_shared<RtspPadState>(queue.get(), codec_names(codec).rtp_encoding);
    g_signal_connect_data(source.get(), "pad-added", G_CALLBACK(on_pad_added), new SharedPadState(state),
                          delete_handler_state<SharedPadState>, GConnectFlags{});
    g_signal_connect_data(source.get(), "pad-removed", G_CALLBACK(on_pad_removed), new SharedPadState(state),
                          delete_handler_state<SharedPadState>, GConnectFlags{});
    return finish_with_src(std::move(bin), parser.get());
}

gst::ElementResult build_detecting_rtsp_bin(const source::Rtsp& rtsp, const DetectedOutput& wanted) {
    gst::ElementPtr bin = gst::make_bin("src_bin");
    OV_TRY_ELEMENT(source, make_rtsp_receiver(rtsp));
    OV_TRY_ELEMENT(queue, make_rebasing_queue());
    // The fixed end of the bin, which the tail built later links to.
    OV_TRY_ELEMENT(exit, gst::make_element({"identity", std::nullopt, {}}));
    const gst::ElementPtr elements[] = {source, queue, exit};
    if (auto error = gst::add_elements(bin.get(), elements)) return *error;

    const auto tail = std::make_shared<DetectedTail>(bin.get(), queue.get(), exit.get(), wanted, true);
    if (auto error = tail->prepare_encoder()) return *error;
    const auto state = std::make_shared<RtspPadState>(queue.get(), tail);
    g_signal_connect_data(source.get(), "pad-added", G_CALLBACK(on_pad_added), new SharedPadState(state),
                          delete_handler_state<SharedPadState>, GConnectFlags{});
    g_signal_connect_data(source.get(), "pad-removed", G_CALLBACK(on_pad_removed), new SharedPadState(state),
                          delete_handler_state<SharedPadState>, GConnectFlags{});
    return finish_with_src(std::move(bin), exit.get());
}

}  // namespace ov::media::detail
