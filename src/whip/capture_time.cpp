/*
 * Negotiates the absolute capture time RTP header extension for a WHIP session.
 * offer_abs_capture_time edits the outgoing SDP so each video section carries an extmap line with
 * that URI under a free one-byte identifier. accepted_abs_capture_time reads the identifier back
 * from the answer, and send_abs_capture_time makes every sink pad of the webrtcbin write it. Both
 * SDP walks share is_video and parse_extmap.
 */
#include "whip/capture_time.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "gst/handle.hpp"
#include "gst/walk.hpp"
#include "media/rtp_timestamp_extension.hpp"
#include "media/timestamp_probes.hpp"

namespace ov::whip {
namespace {

// Identifiers 1 to 14 form the one-byte header range. The search for a free one starts at 2, so 1
// is never handed out here.
constexpr int kFirstFreeId = 2;   // 1 is our own timestamp extension
constexpr int kLastOneByteId = 14;

bool is_video(const GstSDPMedia* media) {
    const char* kind = gst_sdp_media_get_media(media);
    return kind != nullptr && std::string_view(kind) == "video";
}

// "extmap" values look like "<id>[/<direction>] <uri> [<attributes>]".
struct Extmap {
    int id;
    std::string_view uri;
};

// Everything before the first space is the identifier and the next space-delimited word is the
// URI. For "3/sendrecv <uri> <attrs>", atoi stops at the slash and reads 3. Any other key, or a
// value without a space, gives nullopt; a non-numeric identifier comes out as 0.
std::optional<Extmap> parse_extmap(const GstSDPAttribute* attribute) {
    if (attribute->key == nullptr || attribute->value == nullptr || std::string_view(attribute->key) != "extmap") {
        return std::nullopt;
    }
    const std::string_view value(attribute->value);
    const auto space = value.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const int id = std::atoi(std::string(value.substr(0, space)).c_str());
    std::string_view uri = value.substr(space + 1);
    // When nothing follows the URI, find returns npos and substr keeps the whole rest.
    uri = uri.substr(0, uri.find(' '));
    return Extmap{id, uri};
}

}  // namespace

std::optional<uint8_t> offer_abs_capture_time(GstSDPMessage* offer) {
    std::optional<uint8_t> chosen;
    for (guint i = 0; i < gst_sdp_message_medias_len(offer); ++i) {
        // The message owns its media; the accessor is const only by signature.
        auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(offer, i));
        if (!is_video(media)) continue;
        // Records which one-byte identifiers this section's existing extmap lines take.
        // Identifiers outside 0..14 are skipped so they cannot index past the array.
        bool used[kLastOneByteId + 1] = {};
        std::optional<int> present;
        for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
            const auto extmap = parse_extmap(gst_sdp_media_get_attribute(media, a));
            if (!extmap) continue;
            if (extmap->id >= 0 && extmap->id <= kLastOneByteId) used[extmap->id] = true;
            if (extmap->uri == media::kAbsCaptureTimeUri) present = extmap->id;
        }
        // A section that already has the extension keeps its identifier and gets no second line.
        if (present) {
            chosen = static_cast<uint8_t>(*present);
            continue;
        }
        // Takes the lowest free identifier from 2: with 1, 2 and 3 taken, id stops at 4. A section
        // with 2..14 all taken is left unchanged and does not set chosen.
        int id = kFirstFreeId;
        while (id <= kLastOneByteId && used[id]) ++id;
        if (id > kLastOneByteId) continue;
        gst_sdp_media_add_attribute(media, "extmap", fmt::format("{} {}", id, media::kAbsCaptureTimeUri).c_str());
        // With several video sections, the identifier of the last one handled is returned.
        chosen = static_cast<uint8_t>(id);
    }
    return chosen;
}

std::optional<uint8_t> accepted_abs_capture_time(const GstSDPMessage* answer) {
    for (guint i = 0; i < gst_sdp_message_medias_len(answer); ++i) {
        const GstSDPMedia* media = gst_sdp_message_get_media(answer, i);
        if (!is_video(media)) continue;
        for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
            const auto extmap = parse_extmap(gst_sdp_media_get_attribute(media, a));
            // Returns the identifier from the first accepting video section. One outside 1..14
            // does not count as acceptance.
            if (extmap && extmap->uri == media::kAbsCaptureTimeUri && extmap->id >= 1 && extmap->id <= kLastOneByteId) {
                return static_cast<uint8_t>(extmap->id);
            }
        }
    }
    return std::nullopt;
}

void send_abs_capture_time(GstElement* webrtcbin, uint8_t extension_id) {
    // A WHIP branch has one sink pad, made before the offer: no pad is visited twice.
    gst::for_each_sink_pad(webrtcbin, [&](GstPad* pad) {
        media::write_abs_capture_time(pad, extension_id);
        return gst::Walk::Continue;
    });
}

}  // namespace ov::whip
