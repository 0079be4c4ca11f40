#include "whip/offer_fixup.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace ov::whip {
namespace {

// The payload types of an m= section whose rtpmap names H.264.
std::vector<std::string> h264_payload_types(const GstSDPMedia* media) {
    std::vector<std::string> types;
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
        const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, i);
        if (attribute->key == nullptr || attribute->value == nullptr) continue;
        if (std::string_view(attribute->key) != "rtpmap") continue;
        const std::string_view value(attribute->value);
        const auto space = value.find(' ');
        if (space == std::string_view::npos) continue;
        const std::string_view encoding = value.substr(space + 1);
        if (encoding.size() >= 5 && g_ascii_strncasecmp(encoding.data(), "H264/", 5) == 0) {
            types.emplace_back(value.substr(0, space));
        }
    }
    return types;
}

// The format parameters that `present` lacks, joined with ';'.
std::string missing_parameters(std::string_view present, const std::optional<std::string>& profile_level_id) {
    std::string missing;
    if (profile_level_id && present.find("profile-level-id") == std::string_view::npos) {
        missing = "profile-level-id=" + *profile_level_id;
    }
    if (present.find("packetization-mode") == std::string_view::npos) {
        missing += (missing.empty() ? "" : ";") + std::string("packetization-mode=1");
    }
    return missing;
}

void declare_in_media(GstSDPMedia* media, const std::optional<std::string>& profile_level_id) {
    for (const std::string& type : h264_payload_types(media)) {
        const std::string prefix = type + " ";
        bool found = false;
        for (guint i = 0; i < gst_sdp_media_attributes_len(media) && !found; ++i) {
            const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, i);
            if (attribute->key == nullptr || std::string_view(attribute->key) != "fmtp" || attribute->value == nullptr) {
                continue;
            }
            const std::string_view value(attribute->value);
            if (!value.starts_with(prefix)) continue;
            found = true;
            const std::string missing = missing_parameters(value.substr(prefix.size()), profile_level_id);
            if (missing.empty()) continue;
            GstSDPAttribute replacement;
            const std::string extended = fmt::format("{};{}", value, missing);
            gst_sdp_attribute_set(&replacement, "fmtp", extended.c_str());
            gst_sdp_media_replace_attribute(media, i, &replacement);
        }
        if (!found) {
            gst_sdp_media_add_attribute(media, "fmtp", (prefix + missing_parameters({}, profile_level_id)).c_str());
        }
    }
}

template <class Owner, class Count, class Get, class Replace>
void replace_fingerprints(Owner* owner, Count count, Get get, Replace replace, const std::string& fingerprint) {
    for (guint i = 0; i < count(owner); ++i) {
        const GstSDPAttribute* attribute = get(owner, i);
        if (attribute->key == nullptr || std::string_view(attribute->key) != "fingerprint") continue;
        GstSDPAttribute replacement;
        gst_sdp_attribute_set(&replacement, "fingerprint", fingerprint.c_str());
        replace(owner, i, &replacement);
    }
}

}  // namespace

void declare_fingerprint(GstSDPMessage* offer, const std::string& fingerprint) {
    replace_fingerprints(offer, gst_sdp_message_attributes_len, gst_sdp_message_get_attribute,
                         gst_sdp_message_replace_attribute, fingerprint);
    for (guint i = 0; i < gst_sdp_message_medias_len(offer); ++i) {
        // The message owns its media; the accessor is const only by signature.
        auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(offer, i));
        replace_fingerprints(media, gst_sdp_media_attributes_len, gst_sdp_media_get_attribute,
                             gst_sdp_media_replace_attribute, fingerprint);
    }
}

void declare_h264_packetization(GstSDPMessage* offer, const std::optional<std::string>& profile_level_id) {
    for (guint i = 0; i < gst_sdp_message_medias_len(offer); ++i) {
        // The message owns its media; the accessor is const only by signature.
        declare_in_media(const_cast<GstSDPMedia*>(gst_sdp_message_get_media(offer, i)), profile_level_id);
    }
}

}  // namespace ov::whip
