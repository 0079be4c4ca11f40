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
    OneShotReceiver<Gathered> gathering = watch_gathering(webrtcbin);

    OfferOutcome offer = create_offer(webrtcbin);
    if (!offer) return offer.take_error();
    // Senders that know it (our WHIP sink's peers relay it) put each frame's capture time there.
    offer_abs_capture_time(offer.value()->sdp);
    if (!ecdsa_certificate_fingerprint().empty()) declare_fingerprint(offer.value()->sdp, ecdsa_certificate_fingerprint());
    g_signal_emit_by_name(webrtcbin, "set-local-description", offer.value().get(), nullptr);
    if (auto error = wait_for_gathering(gathering, Clock::now() + kGatheringLimit, stop.get())) return error;

    std::string local_sdp;
    if (auto error = sdp_text(webrtcbin, local_sdp)) return error;
    auto reply = post_offer(OfferPost{target.url, target.token, std::move(local_sdp), stop});
    if (!reply) return reply.take_error();
    const HttpReply& response = reply.value();
    if (response.status < 200 || response.status > 299) {
        return rejection_text(response.status, response.body_error ? std::string_view{} : std::string_view{response.body},
                              "WHEP");
    }
    // From here on the server holds a session, whatever becomes of this one.
    if (response.location) {
        if (auto url = resolve_url(response.url, *response.location)) keep_whip_session(webrtcbin, {*url, target.token, "WHEP"});
    }
    // Gathering is over for this session: the servers serve the next one (a rebuild, the next open()).
    remember_ice_servers(target.url, ice_servers_from_links(response.links));
    if (response.body_error) return *response.body_error;
    auto answer = parse_answer(response.body, "WHEP");
    if (!answer) return answer.take_error();

    if (auto id = accepted_abs_capture_time(answer.value()->sdp)) media::announce_abs_capture_time(webrtcbin, *id);

    auto [first_sender, first_connection] = make_oneshot<FirstConnection>();
    watch_connection(webrtcbin, disconnect_grace, stop, std::move(first_sender), "WHEP");
    g_signal_emit_by_name(webrtcbin, "set-remote-description", answer.value().get(), nullptr);
    return wait_for_connection(first_connection, Clock::now() + kConnectionLimit, stop.get());
}

}  // namespace ov::whip
