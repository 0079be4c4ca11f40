#pragma once

// SRT addresses as users write them: srt://HOST:PORT?mode=caller or
// srt://:PORT?mode=listener, with latency, passphrase, pbkeylen and streamid
// in the query. The passphrase is a secret: only the masked form of a URI is
// ever printed or logged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace ov {

enum class SrtMode { Caller, Listener };

struct SrtUri {
    std::string host;  // empty for a listener on every local address
    uint16_t port = 0;
    SrtMode mode = SrtMode::Caller;
    std::optional<int32_t> latency_ms;
    std::optional<std::string> passphrase;
    std::optional<int32_t> pbkeylen;  // 16, 24 or 32
    std::optional<std::string> streamid;
};

// The parts of `uri`, or a message that names what is wrong (with the URI masked).
Result<SrtUri, std::string> parse_srt_uri(std::string_view uri);

// `uri` with the value of every passphrase parameter replaced by "***".
std::string masked_srt_uri(std::string_view uri);

}  // namespace ov
