/*
 * Checks a raw format name against the fixed list a program may exchange frames in, building the
 * refusal message when the name is missing from it.
 */
#include "core/raw_formats.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace ov {
namespace {

// Keep in step with the `RawFormat` literal of the type stub.
constexpr std::array<std::string_view, 19> kAccepted{
    "RGB",   "BGR",       "RGBA",      "BGRA", "ARGB", "ABGR", "RGBx", "BGRx", "xRGB", "xBGR",
    "GRAY8", "GRAY16_LE", "GRAY16_BE", "I420", "YV12", "NV12", "NV21", "Y42B", "Y444",
};

}  // namespace

std::optional<std::string> raw_format_problem(const char* who, const std::string& format) {
    // An exact, case-sensitive match: "rgb" is refused.
    if (std::find(kAccepted.begin(), kAccepted.end(), format) != kAccepted.end()) return std::nullopt;
    return fmt::format("{}: format '{}' is not supported; accepted formats: {}", who, format,
                       fmt::join(kAccepted, ", "));
}

}  // namespace ov
