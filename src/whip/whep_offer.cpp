#include "whip/whep_offer.hpp"

#include "whip/webrtc_handles.hpp"  // enables the WebRTC headers

#include "gst/handle.hpp"

namespace ov::whip {
namespace {

// Payload types from the dynamic range; each caps structure becomes one
// format of the m-line, in this order of preference.
constexpr const char* kReceiveCaps =
    "application/x-rtp, media=(string)video, encoding-name=(string)H264, clock-rate=(int)90000, payload=(int)102,"
    " packetization-mode=(string)1, profile-level-id=(string)42e01f, level-asymmetry-allowed=(string)1,"
    " rtcp-fb-nack=(boolean)true, rtcp-fb-nack-pli=(boolean)true, rtcp-fb-ccm-fir=(boolean)true;"
    "application/x-rtp, media=(string)video, encoding-name=(string)H264, clock-rate=(int)90000, payload=(int)103,"
    " packetization-mode=(string)1, profile-level-id=(string)42001f, level-asymmetry-allowed=(string)1,"
    " rtcp-fb-nack=(boolean)true, rtcp-fb-nack-pli=(boolean)true, rtcp-fb-ccm-fir=(boolean)true;"
    "application/x-rtp, media=(string)video, encoding-name=(string)H265, clock-rate=(int)90000, payload=(int)104,"
    " rtcp-fb-nack=(boolean)true, rtcp-fb-nack-pli=(boolean)true, rtcp-fb-ccm-fir=(boolean)true";

}  // namespace

std::optional<std::string> add_receive_only_video(GstElement* webrtcbin) {
    const gst::CapsPtr caps = gst::CapsPtr::take(gst_caps_from_string(kReceiveCaps));
    if (!caps) return std::string("the receive caps do not parse");
    GstWebRTCRTPTransceiver* raw = nullptr;
    g_signal_emit_by_name(webrtcbin, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps.get(),
                          &raw);
    // Ours to drop: the element keeps its own reference.
    const gst::ObjectPtr<GstWebRTCRTPTransceiver> transceiver = gst::ObjectPtr<GstWebRTCRTPTransceiver>::take(raw);
    if (!transceiver) return std::string("webrtcbin refused a receive-only video transceiver");
    return std::nullopt;
}

}  // namespace ov::whip
