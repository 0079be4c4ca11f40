/*
 * Subscribes a webrtcbin to a WHEP endpoint. It sets up ICE and DTLS, adds the receive-only video
 * transceiver and creates an offer that asks for absolute capture times. It then exchanges that
 * offer with the endpoint, applies the answer and blocks until the connection is up. Each failing
 * step returns its error text, and the steps after it do not run.
 */
#include "whip/webrtc_handles.hpp"  // first: it enables the WebRTC headers

#include "whip/whep_session.hpp"

#include "media/received_capture_time.hpp"
#include "whip/capture_time.hpp"
#include "whip/connection_monitor.hpp"
#include "whip/dtls_certificate.hpp"
#include "whip/dtls_join_probe.hpp"
#include "whip/http_post.hpp"
#include "whip/http_status.hpp"
#include "whip/ice_servers.hpp"
#include "whip/ice_tuning.hpp"
#include "whip/negotiation_steps.hpp"
#include "whip/offer_fixup.hpp"
#include "whip/session_teardown.hpp"
#include "whip/whep_offer.hpp"

namespace ov::whip {

std::optional<std::string> negotiate_whep(GstElement* webrtcbin, const WhepTarget& target,
                                          std::chrono::nanoseconds disconnect_grace,
                                          std::shared_ptr<const StopSignal> stop) {
    apply_ice_servers(webrtcbin, remembered_ice_servers(target.url));
    if (auto error = tune_ice_agent(webrtcbin, "WHEP")) return error;
    join_cut_dtls_records(webrtcbin);
    if (auto error = add_receive_only_video(webrtcbin)) return error;
    // Watched before the offer is created, so gathering cannot progress before the watch exists;
    // the watch is handed to the exchange.
    OneShotReceiver<Gathered> gathering = watch_gathering(webrtcbin);

    OfferOutcome offer = create_offer(webrtcbin);
    if (!offer) return offer.take_error();
    // Senders that know it (our WHIP sink's peers relay it) put each frame's capture time there.
    offer_abs_capture_time(offer.value()->sdp);
    auto answer = exchange_offer(webrtcbin, offer.value().get(), gathering, {target.url, target.token, "WHEP"}, stop);
    if (!answer) return answer.take_error();

    if (auto id = accepted_abs_capture_time(answer.value()->sdp)) media::announce_abs_capture_time(webrtcbin, *id);

    // The connection watcher is installed before the answer is applied, so the first connection
    // outcome reaches first_sender.
    auto [first_sender, first_connection] = make_oneshot<FirstConnection>();
    watch_connection(webrtcbin, disconnect_grace, stop, std::move(first_sender), "WHEP");
    g_signal_emit_by_name(webrtcbin, "set-remote-description", answer.value().get(), nullptr);
    return wait_for_connection(first_connection, Clock::now() + kConnectionLimit, stop.get());
}

}  // namespace ov::whip
