// The source bin that receives an MPEG transport stream over SRT.

#include "gst/caps.hpp"
#include "media/source_bins_internal.hpp"
#include "media/srt_elements.hpp"

namespace ov::media::detail {

namespace {

// srtsrc inside a bin of its own, handing on a transport stream.
gst::ElementResult make_srt_receiver(const source::Srt& srt) {
    OV_TRY_ELEMENT(receiver, make_srt_source(srt.uri));
    // srtsrc offers any caps; the demuxer wants to be told it gets a transport stream.
    OV_TRY_ELEMENT(filter, gst::make_element({"capsfilter",
                                              std::nullopt,
                                              {{"caps", gst::make_caps("video/mpegts", {{"systemstream", true}})}}}));
    gst::ElementPtr source = gst::make_bin("srt_receiver");
    const gst::ElementPtr chain[] = {receiver, filter};
    if (auto error = add_and_link(source.get(), chain)) return *error;
    if (auto error = gst::expose_pad(source.get(), gst::required_pad(filter.get(), "src").get())) return *error;
    return source;
}

}  // namespace

gst::ElementResult build_srt_bin(const source::Srt& srt, Codec codec) {
    OV_TRY_ELEMENT(source, make_srt_receiver(srt));
    return build_mpegts_bin(std::move(source), codec);
}

gst::ElementResult build_detecting_srt_bin(const source::Srt& srt, const DetectedOutput& wanted) {
    OV_TRY_ELEMENT(source, make_srt_receiver(srt));
    return build_detecting_mpegts_bin(std::move(source), wanted);
}

}  // namespace ov::media::detail
