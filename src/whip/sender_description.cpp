#define GST_USE_UNSTABLE_API  // the WebRTC library declares its API unstable
#include "whip/sender_description.hpp"

#include <fmt/format.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string_view>
#include <utility>
#include <vector>

#include "gst/handle.hpp"
#include "gst/walk.hpp"

namespace ov::whip {
namespace {

// The first answer of `read` over the caps of the webrtcbin's input pads:
// the caps they carry (`current`), or those their peers allow.
template <class T, class Read>
std::optional<T> from_input_caps(GstElement* webrtcbin, bool current, Read read) {
    std::optional<T> found;
    gst::for_each_sink_pad(webrtcbin, [&](GstPad* pad) {
        const gst::CapsPtr caps =
            gst::CapsPtr::take(current ? gst_pad_get_current_caps(pad) : gst_pad_peer_query_caps(pad, nullptr));
        if (caps && !gst_caps_is_empty(caps.get())) found = read(gst_caps_get_structure(caps.get(), 0));
        return found ? gst::Walk::Stop : gst::Walk::Continue;
    });
    return found;
}

std::optional<guint> sender_ssrc(GstElement* webrtcbin) {
    return from_input_caps<guint>(webrtcbin, false, [](const GstStructure* s) -> std::optional<guint> {
        guint value = 0;
        if (gst_structure_get_uint(s, "ssrc", &value)) return value;
        return std::nullopt;
    });
}

// Counts caps changes on the webrtcbin's input pads while it lives, so that a
// waiter wakes when the payloader's caps arrive. The handlers are gone when it is.
class InputCapsWatch {
public:
    explicit InputCapsWatch(GstElement* webrtcbin) : state_(std::make_shared<State>()) {
        gst::for_each_sink_pad(webrtcbin, [this](GstPad* pad) {
            auto* held = new std::shared_ptr<State>(state_);
            const gulong id = g_signal_connect_data(
                pad, "notify::caps", G_CALLBACK(on_caps), held,
                [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<State>*>(data); }, GConnectFlags{});
            handlers_.emplace_back(gst::PadPtr::ref(pad), id);
            return gst::Walk::Continue;
        });
    }
    InputCapsWatch(const InputCapsWatch&) = delete;
    InputCapsWatch& operator=(const InputCapsWatch&) = delete;
    ~InputCapsWatch() {
        for (const auto& [pad, id] : handlers_) g_signal_handler_disconnect(pad.get(), id);
    }

    uint64_t changes() const {
        const std::lock_guard lock(state_->mutex);
        return state_->changes;
    }
    // Until the count passes `seen` or `until` comes.
    void wait_past(uint64_t seen, std::chrono::steady_clock::time_point until) const {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_until(lock, until, [&] { return state_->changes != seen; });
    }

private:
    struct State {
        std::mutex mutex;  // protects changes; a leaf lock, held for no call out
        std::condition_variable changed;
        uint64_t changes = 0;
    };

    // On the streaming thread that sets the caps.
    static void on_caps(GstPad*, GParamSpec*, gpointer data) noexcept {
        State& state = **static_cast<std::shared_ptr<State>*>(data);
        try {
            const std::lock_guard lock(state.mutex);
            ++state.changes;
        } catch (...) {
            return;  // only a failing mutex gets here; the waiter's next step reads the caps anyway
        }
        state.changed.notify_all();
    }

    std::shared_ptr<State> state_;
    std::vector<std::pair<gst::PadPtr, gulong>> handlers_;
};

bool names_an_ssrc(const GstSDPMedia* media) {
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
        const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, i);
        if (attribute->key != nullptr && std::string_view(attribute->key) == "ssrc") return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> wait_for_h264_profile(GstElement* webrtcbin, std::chrono::steady_clock::time_point deadline,
                                                 const StopSignal* stop) {
    using namespace std::chrono_literals;
    // The profile appears with the payloader's first caps, a few ms after the
    // encoder's first frame: waking on the caps notification instead of the
    // next 20 ms step sends the offer that much sooner.
    const InputCapsWatch watch(webrtcbin);
    // A negotiation without a stream to close waits on a signal nobody raises.
    static const StopSignal kNeverStopped;
    const StopSignal& stopped = stop != nullptr ? *stop : kNeverStopped;
    for (;;) {
        const uint64_t seen = watch.changes();
        std::optional<bool> is_h264;
        auto profile = from_input_caps<std::string>(webrtcbin, true, [&](const GstStructure* s) -> std::optional<std::string> {
            const gchar* encoding = gst_structure_get_string(s, "encoding-name");
            is_h264 = encoding != nullptr && g_ascii_strcasecmp(encoding, "H264") == 0;
            const gchar* value = gst_structure_get_string(s, "profile-level-id");
            if (value == nullptr) return std::nullopt;
            return std::string(value);
        });
        if (profile || (is_h264 && !*is_h264) || std::chrono::steady_clock::now() >= deadline) return profile;
        if (stopped.load()) return std::nullopt;  // closed: the negotiation ends at its next step
        // Steps stay short so that close() ends the wait within one.
        watch.wait_past(seen, std::min(deadline, std::chrono::steady_clock::now() + 20ms));
        if (stopped.load()) return std::nullopt;
    }
}

void make_transceivers_send_only(GstElement* webrtcbin) {
    GArray* transceivers = nullptr;
    g_signal_emit_by_name(webrtcbin, "get-transceivers", &transceivers);
    const gst::ArrayPtr owned = gst::ArrayPtr::take(transceivers);
    if (!owned) return;
    for (guint i = 0; i < transceivers->len; ++i) {
        GstWebRTCRTPTransceiver* transceiver = g_array_index(transceivers, GstWebRTCRTPTransceiver*, i);
        g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    }
}

void declare_sender_ssrc(GstSDPMessage* offer, GstElement* webrtcbin) {
    const auto ssrc = sender_ssrc(webrtcbin);
    if (!ssrc) return;
    const std::string value = fmt::format("{} cname:orvane-video", *ssrc);
    for (guint i = 0; i < gst_sdp_message_medias_len(offer); ++i) {
        // The message owns its media; the accessor is const only by signature.
        auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(offer, i));
        if (!names_an_ssrc(media)) gst_sdp_media_add_attribute(media, "ssrc", value.c_str());
    }
}

}  // namespace ov::whip
