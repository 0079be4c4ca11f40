#include "whip/webrtc_handles.hpp"  // first: it enables the WebRTC headers

#include <fmt/format.h>

#include "whip/capture_time.hpp"
#include "whip/connection_monitor.hpp"
#include "whip/dtls_certificate.hpp"
#include "whip/dtls_join_probe.hpp"
#include "whip/sender_description.hpp"
#include "whip/http_post.hpp"
#include "whip/http_status.hpp"
#include "whip/ice_servers.hpp"
#include "whip/ice_tuning.hpp"
#include "whip/negotiation_steps.hpp"
#include "whip/offer_fixup.hpp"
#include "whip/oneshot.hpp"
#include "whip/session.hpp"
#include "whip/session_teardown.hpp"

namespace ov::whip {
namespace {

using namespace std::chrono_literals;
// How long the offer waits for the payloader to know the H.264 profile of
// the stream; without it the offer goes out without one.
constexpr auto kProfileLimit = 2s;

}  // namespace

std::optional<std::string> negotiate_whip(GstElement* webrtcbin, const WhipTarget& target,
                                          std::chrono::nanoseconds disconnect_grace,
                                          std::shared_ptr<const StopSignal> stop) {
    if (target.stun_server) {
        g_object_set(webrtcbin, "stun-server", target.stun_server->c_str(), nullptr);
    } else {
        apply_ice_servers(webrtcbin, remembered_ice_servers(target.endpoint));
    }
    if (auto error = tune_ice_agent(webrtcbin)) return error;
    join_cut_dtls_records(webrtcbin);
    make_transceivers_send_only(webrtcbin);
    OneShotReceiver<Gathered> gathering = watch_gathering(webrtcbin);

    OfferOutcome offer = create_offer(webrtcbin);
    if (!offer) return offer.take_error();
    declare_h264_packetization(offer.value()->sdp, wait_for_h264_profile(webrtcbin, Clock::now() + kProfileLimit, stop.get()));
    declare_sender_ssrc(offer.value()->sdp, webrtcbin);
    offer_abs_capture_time(offer.value()->sdp);
    auto answer = exchange_offer(webrtcbin, offer.value().get(), gathering, {target.endpoint, target.token, "WHIP"}, stop);
    if (!answer) return answer.take_error();

    if (auto id = accepted_abs_capture_time(answer.value()->sdp)) send_abs_capture_time(webrtcbin, *id);

    auto [first_sender, first_connection] = make_oneshot<FirstConnection>();
    watch_connection(webrtcbin, disconnect_grace, stop, std::move(first_sender));
    g_signal_emit_by_name(webrtcbin, "set-remote-description", answer.value().get(), nullptr);
    return wait_for_connection(first_connection, Clock::now() + kConnectionLimit, stop.get());
}

}  // namespace ov::whip
