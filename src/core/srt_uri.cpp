#include "core/srt_uri.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <vector>

namespace ov {
namespace {

constexpr std::string_view kScheme = "srt://";

struct Parameter {
    std::string_view key;
    std::string_view value;
};

// Splits on '&' and then on the first '='. Empty items, as in "a&&b" or a trailing '&', are
// skipped, and an item with no '=' gets an empty value.
std::vector<Parameter> split_query(std::string_view query) {
    std::vector<Parameter> parameters;
    while (!query.empty()) {
        const size_t end = query.find('&');
        const std::string_view item = query.substr(0, end);
        const size_t equals = item.find('=');
        if (!item.empty()) {
            parameters.push_back(equals == std::string_view::npos ? Parameter{item, {}}
                                                                 : Parameter{item.substr(0, equals), item.substr(equals + 1)});
        }
        if (end == std::string_view::npos) break;
        query.remove_prefix(end + 1);
    }
    return parameters;
}

// Returns -1 for any character that is not a hexadecimal digit.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Query values may be percent-encoded (a passphrase with '&' or '=' in it).
std::optional<std::string> percent_decoded(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded.push_back(text[i]);
            continue;
        }
        // A '%' needs two more characters: in "ab%4" the '%' is at 2 and 2 + 2 is not below 4, so
        // the value is refused.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hex_digit(text[i + 1]);
        const int low = hex_digit(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // Two hex digits make one byte: "%26" becomes '&'.
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return decoded;
}

template <class Int>
std::optional<Int> whole_number(std::string_view text) {
    Int value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Masking errs on the side of secrecy: "Passphrase=" is refused as unknown,
// but its value must not reach the refusal's message either.
bool same_letters(std::string_view key, std::string_view name) {
    // The name is given in lower case; only the key is folded.
    if (key.size() != name.size()) return false;
    for (size_t i = 0; i < key.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(key[i])) != name[i]) return false;
    }
    return true;
}

}  // namespace

Result<SrtUri, std::string> parse_srt_uri(std::string_view uri) {
    const auto invalid = [&](std::string_view why) {
        // Every refusal names the masked URI, never the raw one.
        return fmt::format("Invalid SRT URI '{}': {}", masked_srt_uri(uri), why);
    };
    // The scheme is matched case-sensitively.
    if (!uri.starts_with(kScheme)) return invalid("expected srt://HOST:PORT or srt://:PORT");
    std::string_view rest = uri.substr(kScheme.size());
    const size_t question = rest.find('?');
    const std::string_view authority = rest.substr(0, question);
    const std::string_view query = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);

    SrtUri parsed;
    // The last colon, so a bracketed IPv6 host such as "[::1]:9000" keeps its inner colons; the
    // brackets are removed below.
    const size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) return invalid("no port");
    std::string_view host = authority.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    parsed.host = std::string(host);
    const auto port = whole_number<uint16_t>(authority.substr(colon + 1));
    // Port 0 is refused, as is anything whole_number refuses.
    if (!port || *port == 0) return invalid("the port must be a number from 1 to 65535");
    parsed.port = *port;
    // No host means listener, a host means caller; a mode parameter below overrides this either
    // way.
    parsed.mode = parsed.host.empty() ? SrtMode::Listener : SrtMode::Caller;

    for (const Parameter& parameter : split_query(query)) {
        const auto value = percent_decoded(parameter.value);
        // The raw key is named, never the value.
        if (!value) return invalid(fmt::format("bad percent-encoding in '{}'", parameter.key));
        // Keys match case-sensitively, so "Mode" is refused as unknown; a parameter given twice
        // keeps its last value.
        if (parameter.key == "mode") {
            if (*value == "caller") parsed.mode = SrtMode::Caller;
            else if (*value == "listener") parsed.mode = SrtMode::Listener;
            else return invalid("mode must be caller or listener");
        } else if (parameter.key == "latency") {
            const auto latency = whole_number<int32_t>(*value);
            // Zero is accepted; only missing, negative or malformed values are refused.
            if (!latency || *latency < 0) return invalid("latency must be a whole number of milliseconds");
            parsed.latency_ms = latency;
        } else if (parameter.key == "passphrase") {
            // libsrt takes 10 to 79 characters; anything else would fail at connection time, unexplained.
            if (value->size() < 10 || value->size() > 79) return invalid("the passphrase must have 10 to 79 characters");
            parsed.passphrase = *value;
        } else if (parameter.key == "pbkeylen") {
            const auto length = whole_number<int32_t>(*value);
            if (!length || (*length != 16 && *length != 24 && *length != 32)) return invalid("pbkeylen must be 16, 24 or 32");
            parsed.pbkeylen = length;
        } else if (parameter.key == "streamid") {
            parsed.streamid = *value;
        } else {
            return invalid(fmt::format("unknown parameter '{}'", parameter.key));
        }
    }
    if (parsed.mode == SrtMode::Caller && parsed.host.empty()) return invalid("a caller needs a host to call");
    return parsed;
}

// Unlike split_query, empty items are kept here, so every '&' of the input appears in the output
// at the same place.
std::string masked_srt_uri(std::string_view uri) {
    const size_t question = uri.find('?');
    // With no query there is nothing to mask.
    if (question == std::string_view::npos) return std::string(uri);
    std::string masked(uri.substr(0, question + 1));
    bool first = true;
    std::string_view query = uri.substr(question + 1);
    while (true) {
        const size_t end = query.find('&');
        const std::string_view item = query.substr(0, end);
        if (!first) masked += '&';
        first = false;
        const std::string_view key = item.substr(0, item.find('='));
        if (key.size() < item.size() && same_letters(key, "passphrase")) {
            masked += key;
            masked += "=***";
        } else {
            masked += item;
        }
        if (end == std::string_view::npos) break;
        query.remove_prefix(end + 1);
    }
    return masked;
}

}  // namespace ov
