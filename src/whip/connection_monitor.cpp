#define GST_USE_UNSTABLE_API  // the WebRTC library declares its API unstable

#include "whip/connection_monitor.hpp"

#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include <memory>

#include "core/log.hpp"
#include "gst/weak_ref.hpp"
#include "whip/peer_silence.hpp"

namespace ov::whip {
namespace {

using MonitorPtr = std::shared_ptr<ConnectionMonitor>;

struct PeerStateHandler {
    MonitorPtr monitor;
    SenderSlot<FirstConnection> first_connection;
};

int read_enum(GstElement* element, const char* property) {
    int value = 0;
    g_object_get(element, property, &value, nullptr);
    return value;
}

// Wins the one loss report of this element, or learns that it is already taken.
bool claim_loss(ConnectionMonitor& monitor) {
    bool expected = false;
    return monitor.lost.compare_exchange_strong(expected, true);
}

// Sending an event takes the element's state lock, which a thread that stops
// the element holds while it waits for the thread these notifications come
// from; so the request travels on GStreamer's own pool, which holds the
// element meanwhile.
void request_key_frame(GstElement* webrtcbin) {
    gst_element_call_async(
        webrtcbin,
        [](GstElement* element, gpointer) {
            gst_element_send_event(element, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
        },
        nullptr, nullptr);
}

// What a disconnect watcher looks at when its grace period is over.
struct DisconnectCheck {
    gst::WeakRef<GstElement> element;
    MonitorPtr monitor;
    uint64_t generation;
};

void check_disconnection(const DisconnectCheck& check) {
    ConnectionMonitor& monitor = *check.monitor;
    if (monitor.stop->load()) return;
    const gst::ElementPtr strong = check.element.get();
    if (!strong || monitor.generation.load() != check.generation) return;
    const int peer = read_enum(strong.get(), "connection-state");
    const int ice = read_enum(strong.get(), "ice-connection-state");
    if (peer != GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED && ice != GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED) {
        return;
    }
    if (!claim_loss(monitor)) return;
    OV_WARN(log::kWhip, "[{}] disconnected for {:.1f}s (peer={}, ice={}), reconnecting", monitor.protocol,
            std::chrono::duration<double>(monitor.grace).count(), peer_state_name(peer), ice_state_name(ice));
    post_loss_report(strong.get(), fmt::format("{} disconnected", monitor.protocol));
}

// The grace period is a single-shot entry on the system clock, whose own
// thread runs the check: no thread of ours waits for it, and after close()
// the element it looks at is gone (the check then does nothing).
void watch_disconnection(GstElement* webrtcbin, const MonitorPtr& monitor, uint64_t generation) {
    const gst::ObjectPtr<GstClock> clock = gst::ObjectPtr<GstClock>::take(gst_system_clock_obtain());
    const GstClockTime due = gst_clock_get_time(clock.get()) + static_cast<GstClockTime>(monitor->grace.count());
    GstClockID id = gst_clock_new_single_shot_id(clock.get(), due);
    gst_clock_id_wait_async(
        id,
        [](GstClock*, GstClockTime, GstClockID, gpointer data) -> gboolean {
            try {
                check_disconnection(*static_cast<DisconnectCheck*>(data));
            } catch (...) {
                // A watcher that cannot format or post has nothing left to do.
            }
            return TRUE;
        },
        new DisconnectCheck{gst::WeakRef<GstElement>(webrtcbin), monitor, generation},
        [](gpointer data) { delete static_cast<DisconnectCheck*>(data); });
    gst_clock_id_unref(id);  // the clock holds the entry while it is scheduled
}

void on_peer_state(GstElement* webrtcbin, GParamSpec*, gpointer data) noexcept {
    auto* handler = static_cast<PeerStateHandler*>(data);
    ConnectionMonitor& monitor = *handler->monitor;
    try {
        const int state = read_enum(webrtcbin, "connection-state");
        switch (state) {
            case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
                OV_INFO(log::kWhip, "[{}] ICE connecting...", monitor.protocol);
                break;
            case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
                OV_INFO(log::kWhip, "[{}] Connected", monitor.protocol);
                monitor.connected.store(true);
                ++monitor.generation;
                request_key_frame(webrtcbin);
                if (auto sender = handler->first_connection.take()) std::move(*sender).send(FirstConnection{});
                break;
            case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
                if (monitor.connected.load()) watch_disconnection(webrtcbin, handler->monitor, ++monitor.generation);
                break;
            case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
            case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
                if (!monitor.connected.load()) {
                    if (auto sender = handler->first_connection.take()) {
                        std::move(*sender).send(FirstConnection{"peer connection " + peer_state_name(state)});
                    }
                } else if (claim_loss(monitor)) {
                    ++monitor.generation;
                    OV_WARN(log::kWhip, "[{}] Connection {}, reconnecting", monitor.protocol, peer_state_name(state));
                    post_loss_report(webrtcbin, fmt::format("{} connection lost", monitor.protocol));
                }
                break;
            default:
                break;
        }
    } catch (...) {
        // Never unwind into GLib; a lost log line is the worst outcome here.
    }
}

void on_ice_state(GstElement* webrtcbin, GParamSpec*, gpointer data) noexcept {
    const MonitorPtr& monitor = *static_cast<MonitorPtr*>(data);
    // Before the first connection only the negotiation's own wait matters.
    if (!monitor->connected.load()) return;
    try {
        switch (read_enum(webrtcbin, "ice-connection-state")) {
            case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
                ++monitor->generation;
                break;
            case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
                if (claim_loss(*monitor)) {
                    ++monitor->generation;
                    OV_WARN(log::kWhip, "[{}] ICE failed, reconnecting", monitor->protocol);
                    post_loss_report(webrtcbin, fmt::format("{} ICE lost", monitor->protocol));
                }
                break;
            case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
                watch_disconnection(webrtcbin, monitor, ++monitor->generation);
                break;
            default:
                break;
        }
    } catch (...) {
        // Never unwind into GLib.
    }
}

std::string enum_name(int state, std::initializer_list<const char*> names) {
    if (state >= 0 && static_cast<size_t>(state) < names.size()) return names.begin()[state];
    return fmt::format("__Unknown({})", state);
}

}  // namespace

void post_loss_report(GstElement* webrtcbin, const std::string& text) {
    const gst::ErrorPtr error =
        gst::ErrorPtr::take(g_error_new_literal(GST_LIBRARY_ERROR, GST_LIBRARY_ERROR_FAILED, text.c_str()));
    // The message copies the error and is handed over whole to the bus.
    gst_element_post_message(webrtcbin,
                             gst_message_new_error_with_details(GST_OBJECT(webrtcbin), error.get(), nullptr, nullptr));
}

std::string peer_state_name(int state) {
    return enum_name(state, {"New", "Connecting", "Connected", "Disconnected", "Failed", "Closed"});
}

std::string ice_state_name(int state) {
    return enum_name(state, {"New", "Checking", "Connected", "Completed", "Failed", "Disconnected", "Closed"});
}

void watch_connection(GstElement* webrtcbin, std::chrono::nanoseconds grace, std::shared_ptr<const StopSignal> stop,
                      OneShotSender<FirstConnection> first_connection, const char* protocol) {
    auto monitor = std::make_shared<ConnectionMonitor>(grace, std::move(stop), protocol);
    watch_peer_silence(webrtcbin, monitor);
    g_signal_connect_data(webrtcbin, "notify::connection-state", G_CALLBACK(on_peer_state),
                          new PeerStateHandler{monitor, SenderSlot<FirstConnection>(std::move(first_connection))},
                          [](gpointer data, GClosure*) { delete static_cast<PeerStateHandler*>(data); },
                          GConnectFlags{});
    g_signal_connect_data(webrtcbin, "notify::ice-connection-state", G_CALLBACK(on_ice_state),
                          new MonitorPtr(std::move(monitor)),
                          [](gpointer data, GClosure*) { delete static_cast<MonitorPtr*>(data); }, GConnectFlags{});
}

}  // namespace ov::whip
