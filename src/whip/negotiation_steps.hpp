#pragma once

// The steps that every offer of ours goes through, whether it publishes
// (WHIP) or subscribes (WHEP): the offer from the webrtcbin, the wait for
// gathering (non-trickle: every candidate travels in the one offer), the
// answer checked for being SDP, the wait for the first connection. Every wait
// ends within 50 ms of the stop signal rising.

#include "whip/webrtc_handles.hpp"  // first: it enables the WebRTC headers

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <memory>

#include "core/result.hpp"
#include "core/stop_signal.hpp"
#include "whip/connection_monitor.hpp"
#include "whip/oneshot.hpp"

namespace ov::whip {

using Clock = std::chrono::steady_clock;

inline constexpr auto kGatheringLimit = std::chrono::seconds(10);
inline constexpr auto kConnectionLimit = std::chrono::seconds(30);

struct Gathered {};
using OfferOutcome = Result<SessionDescriptionPtr, std::string>;

// Signals once the element's gathering state reads Complete.
OneShotReceiver<Gathered> watch_gathering(GstElement* webrtcbin);

// The element's offer, or why there is none ("oneshot canceled", "could not
// create offer: ...").
OfferOutcome create_offer(GstElement* webrtcbin);

// nullopt once gathering is complete, else "ICE gathering timed out after
// 10s" or "oneshot canceled".
std::optional<std::string> wait_for_gathering(OneShotReceiver<Gathered>& gathering, Clock::time_point deadline,
                                              const StopSignal* stop);

// The text of the element's local description, with every gathered candidate.
std::optional<std::string> sdp_text(GstElement* webrtcbin, std::string& out);

// `body` as an answer; `protocol` ("WHIP", "WHEP") names the server in the error.
Result<SessionDescriptionPtr, std::string> parse_answer(const std::string& body, std::string_view protocol);

// Where an offer goes and who sends it.
struct OfferTarget {
    std::string url;
    std::optional<std::string> token;
    const char* protocol;  // "WHIP" or "WHEP", in error texts and log lines
};

// Sets `offer` (with our certificate's fingerprint) as the local description,
// waits for gathering, POSTs it and checks the server's answer. From a 2xx on
// the server holds a session, kept on the element for its DELETE, and the
// ICE servers it names serve the next offer to it.
Result<SessionDescriptionPtr, std::string> exchange_offer(GstElement* webrtcbin, GstWebRTCSessionDescription* offer,
                                                          OneShotReceiver<Gathered>& gathering,
                                                          const OfferTarget& target,
                                                          std::shared_ptr<const StopSignal> stop);

// nullopt once connected, else "peer connection Failed" and the like,
// "connection timed out after 30s" or "oneshot canceled".
std::optional<std::string> wait_for_connection(OneShotReceiver<FirstConnection>& connection, Clock::time_point deadline,
                                               const StopSignal* stop);

}  // namespace ov::whip
