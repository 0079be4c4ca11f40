#pragma once

#include <string_view>

namespace ov {

// The AV1 encoder factory a stream uses: "rav1enc", "svtav1enc" or "av1enc".
// ORVANE_AV1_ENCODER names one; otherwise the first installed of those three.
// Decided afresh on every call; never fails.
std::string_view choose_av1_encoder();

// "dav1ddec" where it is installed, "av1dec" otherwise.
const char* av1_decoder_factory();

}  // namespace ov
