#pragma once

// Watches a negotiated webrtcbin: resolves the negotiation's wait for the
// first connection, asks for a key frame whenever the connection comes up, and
// reports a lost connection once, as an error message posted from the element.

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/stop_signal.hpp"
#include "whip/oneshot.hpp"

namespace ov::whip {

// What the first connection attempt came to: nullopt when it reached
// Connected, else "peer connection Failed" or "peer connection Closed".
struct FirstConnection {
    std::optional<std::string> error;
};

// Shared by the two state handlers and the disconnect watchers of one element.
struct ConnectionMonitor {
    ConnectionMonitor(std::chrono::nanoseconds grace_period, std::shared_ptr<const StopSignal> stop_signal,
                      const char* protocol_name = "WHIP")
        : grace(grace_period), stop(std::move(stop_signal)), protocol(protocol_name) {}

    std::atomic<bool> connected{false};  // reached Connected at least once
    std::atomic<bool> lost{false};       // the one loss report has been posted
    // Bumped by every state change that matters; a disconnect watcher acts only
    // if it still reads the value it was started for.
    std::atomic<uint64_t> generation{0};
    const std::chrono::nanoseconds grace;
    // The stream's stop signal: a watcher waiting out the grace period ends at close().
    const std::shared_ptr<const StopSignal> stop;
    // "WHIP" or "WHEP": the word in log lines and loss reports (a static text).
    const char* const protocol;
};

// Connects the "notify::connection-state" handler, then the
// "notify::ice-connection-state" handler. Both stay connected for the
// element's life and own what they captured.
// `protocol` ("WHIP", "WHEP", a static text) names the session in log lines
// and loss reports.
void watch_connection(GstElement* webrtcbin, std::chrono::nanoseconds grace, std::shared_ptr<const StopSignal> stop,
                      OneShotSender<FirstConnection> first_connection, const char* protocol = "WHIP");

// Posts the loss report: an error message from the element with `text`
// ("WHIP connection lost", "WHIP ICE lost", "WHIP disconnected", or WHEP for a subscriber).
void post_loss_report(GstElement* webrtcbin, const std::string& text);

// The printed names of the two state enumerations ("Connected",
// "__Unknown(9)").
std::string peer_state_name(int state);
std::string ice_state_name(int state);

}  // namespace ov::whip
