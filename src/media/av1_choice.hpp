#pragma once

#include <optional>
#include <string_view>

#include "core/resolution.hpp"

namespace ov {

// The AV1 encoder factory a stream uses: "rav1enc", "svtav1enc" or "av1enc".
// ORVANE_AV1_ENCODER names one; otherwise the first installed of those three
// that takes pictures of `size` (SVT-AV1 refuses those below 64x64, libaom
// goes down to 4x4), or the first installed when none does or the size is
// not known. Decided afresh on every call; never fails.
std::string_view choose_av1_encoder(std::optional<Resolution> size = std::nullopt);

// "dav1ddec" where it is installed, "av1dec" otherwise.
const char* av1_decoder_factory();

}  // namespace ov
