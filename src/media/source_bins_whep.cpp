// The WHEP source bin: a receive-only webrtcbin whose video pad, once the
// session is negotiated (by the engine, after the pipeline plays) and media
// arrives, links to a queue that turns the sender's capture times into source
// timestamps, then to the depayloader and parser of the codec that arrived.

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <string_view>

#include "core/log.hpp"
#include "gst/walk.hpp"
#include "media/capture_time_sei_probes.hpp"
#include "media/codec_elements.hpp"
#include "media/detected_tail.hpp"
#include "media/input_codec.hpp"
#include "media/received_capture_time.hpp"
#include "media/rtp_input_guard.hpp"
#include "media/source_bins_internal.hpp"
#include "media/timestamp_probes.hpp"

namespace ov::media::detail {
namespace {

// Shared by the "pad-added" handler of one webrtcbin; it runs on the
// element's streaming threads.
struct WhepPadState {
    WhepPadState(GstElement* queue, std::optional<Codec> codec, std::shared_ptr<DetectedTail> tail)
        : queue(queue), expected(codec), tail(std::move(tail)) {}
    WeakElement queue;
    const std::optional<Codec> expected;          // the codec of a fixed chain
    const std::shared_ptr<DetectedTail> tail;     // or the chain built for what arrives
    std::atomic<bool> connected{false};
};
using SharedPadState = std::shared_ptr<WhepPadState>;

void link_whep_pad(WhepPadState& state, GstPad* pad) {
    if (state.connected.load()) return;
    const gst::ElementPtr queue = state.queue.get();
    if (!queue) return;
    const gst::CapsPtr caps = gst::CapsPtr::take(gst_pad_get_current_caps(pad));
    const gst::CapsPtr offered = caps ? caps : gst::CapsPtr::take(gst_pad_query_caps(pad, nullptr));
    if (!offered || gst_caps_is_empty(offered.get())) return;
    const GstStructure* structure = gst_caps_get_structure(offered.get(), 0);
    const char* media = gst_structure_get_string(structure, "media");
    if (media == nullptr || std::string_view(media) != "video") return;
    const char* encoding = gst_structure_get_string(structure, "encoding-name");
    const std::optional<Codec> codec = encoding ? codec_of_rtp_encoding(encoding) : std::nullopt;
    if (!codec || (state.expected && *codec != *state.expected)) {
        OV_WARN(log::kPipeline, "Ignoring WHEP pad with encoding {}", encoding ? encoding : "None");
        return;
    }
    if (state.tail) {
        std::string warning;
        if (!state.tail->entry_for(*codec, warning)) {
            if (!warning.empty()) OV_WARN(log::kPipeline, "Ignoring WHEP pad: {}", warning);
            return;
        }
    }
    const gst::PadPtr sink = gst::required_pad(queue.get(), "sink");
    if (gst_pad_is_linked(sink.get())) return;
    const GstPadLinkReturn result = gst_pad_link(pad, sink.get());
    if (GST_PAD_LINK_FAILED(result)) {
        OV_WARN(log::kPipeline, "Failed to link WHEP source pad: {}", link_failure_reason(result));
        return;
    }
    state.connected.store(true);
    OV_INFO(log::kPipeline, "[WHEP] Receiving {}", encoding);
}

void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    try {
        link_whep_pad(**static_cast<SharedPadState*>(data), pad);
    } catch (...) {
        // A streaming thread must not unwind.
    }
}

// An RTP session holds a new sender's packets until it has seen two in
// sequence ("probation"): the first frame, often one packet at a low rate,
// would wait a whole frame interval for the next. Packets that passed SRTP
// are the authenticated peer's, so the session takes them from the first.
void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer) noexcept {
    try {
        if (gst::made_by(element, "rtpsession") && gst::has_property(element, "probation")) {
            gst::set_property(element, "probation", 0u);
        }
    } catch (...) {
        // Never unwind into GLib; the session then keeps its probation.
    }
}

gst::ElementResult make_receiver() {
    // webrtcbin's default 200 ms jitter buffer would be most of a stream's
    // latency, and its first pad (the first frame) waits for it too: 10 ms,
    // as for RTP over UDP (bench/whep_open.py: 140 ms to the first frame with
    // 50 ms, 88 ms with 10 ms, medians on the test endpoint).
    OV_TRY_ELEMENT(webrtcbin, gst::make_element({"webrtcbin",
                                                 std::string("webrtcbin_src"),
                                                 {{"bundle-policy", gst::FromString{"max-bundle"}},
                                                  {"latency", gst::FromString{"10"}}}}));
    // The session manager inside attaches the sender's times from RTCP sender reports.
    gst::for_each_element(GST_BIN(webrtcbin.get()), false, [](GstElement* element) {
        if (gst::made_by(element, "rtpbin") && gst::has_property(element, "add-reference-timestamp-meta")) {
            gst::set_property(element, "add-reference-timestamp-meta", true);
        }
        return gst::Walk::Continue;
    });
    g_signal_connect(webrtcbin.get(), "deep-element-added", G_CALLBACK(on_element_added), nullptr);
    return webrtcbin;
}

gst::ElementResult make_capture_time_queue(GstElement* webrtcbin) {
    auto queue = make_plain_queue();
    if (queue) read_received_capture_times(gst::required_pad(queue.value().get(), "sink").get(), webrtcbin);
    return queue;
}

void watch_pads(GstElement* webrtcbin, SharedPadState state) {
    g_signal_connect_data(webrtcbin, "pad-added", G_CALLBACK(on_pad_added), new SharedPadState(std::move(state)),
                          delete_handler_state<SharedPadState>, GConnectFlags{});
}

}  // namespace

gst::ElementResult build_whep_bin(Codec codec) {
    gst::ElementPtr bin = gst::make_bin("src_bin");
    OV_TRY_ELEMENT(webrtcbin, make_receiver());
    OV_TRY_ELEMENT(queue, make_capture_time_queue(webrtcbin.get()));
    OV_TRY_ELEMENT(depayloader, make_depayloader(codec));
    OV_TRY_ELEMENT(parser, make_parser(codec));

    drop_invalid_rtp(gst::required_pad(depayloader.get(), "sink").get(), codec);
    carry_timestamps(depayloader.get());
    carry_timestamps(parser.get());
    read_capture_time_sei(parser.get(), codec);
    stamp_wall_clock_fallback(parser.get(), false);

    const gst::ElementPtr elements[] = {webrtcbin, queue, depayloader, parser};
    if (auto error = gst::add_elements(bin.get(), elements)) return *error;
    const gst::ElementPtr chain[] = {queue, depayloader, parser};
    if (auto error = gst::link_chain(chain)) return *error;
    watch_pads(webrtcbin.get(), std::make_shared<WhepPadState>(queue.get(), codec, nullptr));
    return finish_with_src(std::move(bin), parser.get());
}

gst::ElementResult build_detecting_whep_bin(const DetectedOutput& wanted) {
    gst::ElementPtr bin = gst::make_bin("src_bin");
    OV_TRY_ELEMENT(webrtcbin, make_receiver());
    OV_TRY_ELEMENT(queue, make_capture_time_queue(webrtcbin.get()));
    OV_TRY_ELEMENT(exit, gst::make_element({"identity", std::nullopt, {}}));
    const gst::ElementPtr elements[] = {webrtcbin, queue, exit};
    if (auto error = gst::add_elements(bin.get(), elements)) return *error;

    const auto tail = std::make_shared<DetectedTail>(bin.get(), queue.get(), exit.get(), wanted, true);
    if (auto error = tail->prepare_encoder()) return *error;
    watch_pads(webrtcbin.get(), std::make_shared<WhepPadState>(queue.get(), std::nullopt, tail));
    return finish_with_src(std::move(bin), exit.get());
}

}  // namespace ov::media::detail
