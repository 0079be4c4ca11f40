#include "whip/peer_silence.hpp"

#include <fmt/format.h>

#include <string_view>

#include "core/log.hpp"
#include "gst/element.hpp"
#include "gst/handle.hpp"
#include "gst/walk.hpp"

namespace ov::whip {
namespace {

constexpr const char* kSilenceKey = "orvane-whip-peer-silence";
constexpr const char* kStampedKey = "orvane-whip-peer-stamped";

struct SilenceWatch {
    explicit SilenceWatch(std::shared_ptr<ConnectionMonitor> watched) : monitor(std::move(watched)) {}
    std::shared_ptr<ConnectionMonitor> monitor;
    PeerSilence silence;
};
using WatchPtr = std::shared_ptr<SilenceWatch>;

int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

GstPadProbeReturn on_datagram(GstPad*, GstPadProbeInfo*, gpointer data) noexcept {
    (*static_cast<WatchPtr*>(data))->silence.heard(steady_now_ns());
    return GST_PAD_PROBE_OK;
}

// Packets into the webrtcbin before the connection is up go nowhere. Once
// one went out on a connection, the probe has told all it can and leaves the
// media path.
GstPadProbeReturn on_media(GstPad*, GstPadProbeInfo*, gpointer data) noexcept {
    SilenceWatch& watch = **static_cast<WatchPtr*>(data);
    if (!watch.silence.is_connected()) return GST_PAD_PROBE_OK;
    watch.silence.sent();
    return GST_PAD_PROBE_REMOVE;
}

void stamp_media(GstElement* webrtcbin, const WatchPtr& watch) {
    // A WHIP branch has one sink pad, made before the offer: no pad is visited twice.
    bool sends = false;
    gst::for_each_sink_pad(webrtcbin, [&](GstPad* pad) {
        sends = true;
        gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          on_media, new WatchPtr(watch), [](gpointer data) { delete static_cast<WatchPtr*>(data); });
        return gst::Walk::Continue;
    });
    // A receive-only element (a WHEP subscriber) hears the peer's media
    // itself: silence counts from the connection.
    if (!sends) watch->silence.sent();
}

void stamp_demuxer(GstElement* element, const WatchPtr& watch) {
    if (!gst::made_by(element, "dtlssrtpdemux")) return;
    const gst::PadPtr pad = gst::PadPtr::take(gst_element_get_static_pad(element, "sink"));
    if (!pad || g_object_get_data(G_OBJECT(pad.get()), kStampedKey) != nullptr) return;
    g_object_set_data(G_OBJECT(pad.get()), kStampedKey, GINT_TO_POINTER(1));
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, on_datagram, new WatchPtr(watch),
                      [](gpointer data) { delete static_cast<WatchPtr*>(data); });
}

template <class Visit>
void for_each_inside(GstElement* bin, Visit visit) {
    if (bin == nullptr || !GST_IS_BIN(bin)) return;
    // A walk started over is harmless: losses are claimed once.
    gst::for_each_element(GST_BIN(bin), true, [&](GstElement* element) {
        visit(element);
        return gst::Walk::Continue;
    });
}

}  // namespace

void PeerSilence::heard(int64_t now_ns) {
    const int64_t previous = last_heard_.exchange(now_ns);
    if (!connected_.load()) return;  // handshake flights say nothing about the peer's rhythm
    const int64_t gap = now_ns - previous;
    int64_t longest = longest_gap_.load();
    while (gap > longest && !longest_gap_.compare_exchange_weak(longest, gap)) {
    }
}

void PeerSilence::connected(int64_t now_ns) {
    if (connected_.exchange(true)) return;
    int64_t last = last_heard_.load();
    while (last < now_ns && !last_heard_.compare_exchange_weak(last, now_ns)) {
    }
}

void PeerSilence::sent() {
    sent_.store(true);
}

std::chrono::nanoseconds PeerSilence::limit() const {
    return std::max(kMinimumLimit, std::chrono::nanoseconds(2 * longest_gap_.load()));
}

std::optional<std::chrono::nanoseconds> PeerSilence::overdue(int64_t now_ns) const {
    if (!connected_.load() || !sent_.load()) return std::nullopt;
    const auto silence = std::chrono::nanoseconds(now_ns - last_heard_.load());
    if (silence <= limit()) return std::nullopt;
    return silence;
}

void watch_peer_silence(GstElement* webrtcbin, std::shared_ptr<ConnectionMonitor> monitor) {
    auto watch = std::make_shared<SilenceWatch>(std::move(monitor));
    // Transports may be made or remade while the answer is applied.
    g_signal_connect_data(
        webrtcbin, "deep-element-added",
        G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer data) noexcept {
            stamp_demuxer(element, *static_cast<WatchPtr*>(data));
        }),
        new WatchPtr(watch), [](gpointer data, GClosure*) { delete static_cast<WatchPtr*>(data); }, GConnectFlags{});
    for_each_inside(webrtcbin, [&](GstElement* element) { stamp_demuxer(element, watch); });
    stamp_media(webrtcbin, watch);
    g_object_set_data_full(G_OBJECT(webrtcbin), kSilenceKey, new WatchPtr(std::move(watch)),
                           [](gpointer data) { delete static_cast<WatchPtr*>(data); });
}

std::vector<SilentPeer> claim_silent_peers(GstElement* pipeline) {
    std::vector<SilentPeer> silent;
    const int64_t now = steady_now_ns();
    for_each_inside(pipeline, [&](GstElement* element) {
        const auto* watch = static_cast<WatchPtr*>(g_object_get_data(G_OBJECT(element), kSilenceKey));
        if (watch == nullptr) return;
        ConnectionMonitor& monitor = *(*watch)->monitor;
        if (monitor.lost.load()) return;
        if (monitor.connected.load()) (*watch)->silence.connected(now);
        const auto silence = (*watch)->silence.overdue(now);
        if (!silence) return;
        bool expected = false;
        if (!monitor.lost.compare_exchange_strong(expected, true)) return;
        ++monitor.generation;
        silent.push_back({gst::ElementPtr::ref(element), *silence, monitor.protocol});
    });
    return silent;
}

void report_silent_peers(const std::vector<SilentPeer>& peers) {
    for (const SilentPeer& peer : peers) {
        OV_WARN(log::kWhip, "[{}] nothing from the peer for {:.1f}s, reconnecting", peer.protocol,
                std::chrono::duration<double>(peer.silence).count());
        post_loss_report(peer.webrtcbin.get(), fmt::format("{} connection lost", peer.protocol));
    }
}

}  // namespace ov::whip
