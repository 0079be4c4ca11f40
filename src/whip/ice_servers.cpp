#include "whip/ice_servers.hpp"

#include <fmt/format.h>

#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "gst/handle.hpp"

namespace ov::whip {
namespace {

// Endpoints past this count push out the one remembered longest.
constexpr size_t kRememberedEndpoints = 32;

struct LinkValue {
    std::string target;
    std::vector<std::pair<std::string, std::string>> params;  // names in lower case
};

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// One header value may hold several links, separated by commas outside <> and quotes.
std::vector<std::string_view> split_links(std::string_view value) {
    std::vector<std::string_view> parts;
    bool in_target = false, in_quotes = false;
    size_t start = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (in_quotes) {
            // A backslash skips the next character, so an escaped quote does not end the quoted
            // part.
            if (c == '\\') ++i;
            else if (c == '"') in_quotes = false;
        } else if (c == '"') {
            in_quotes = true;
        } else if (c == '<') {
            in_target = true;
        } else if (c == '>') {
            in_target = false;
        } else if (c == ',' && !in_target) {
            // `<stun:a>; rel="ice-server", <turn:b>` splits into two links at the comma; a comma
            // inside <> or quotes stays.
            parts.push_back(value.substr(start, i - start));
            start = i + 1;
        }
    }
    parts.push_back(value.substr(start));
    return parts;
}

std::string unquote(std::string_view text) {
    text = trim(text);
    // Text not wrapped in quotes comes back trimmed but otherwise as written.
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
    std::string out;
    for (size_t i = 1; i + 1 < text.size(); ++i) {
        // A backslash escapes the next character unless that is the closing quote: `"a\"b"` gives
        // a"b.
        if (text[i] == '\\' && i + 2 < text.size()) ++i;
        out += text[i];
    }
    return out;
}

std::optional<LinkValue> parse_link(std::string_view text) {
    text = trim(text);
    if (text.empty() || text.front() != '<') return std::nullopt;
    const auto close = text.find('>');
    if (close == std::string_view::npos) return std::nullopt;
    LinkValue link{std::string(trim(text.substr(1, close - 1))), {}};
    std::string_view rest = text.substr(close + 1);
    while (!rest.empty()) {
        const auto semicolon = rest.find(';');
        // Text after the target with no semicolon holds no parameters and is ignored.
        if (semicolon == std::string_view::npos) break;
        rest = rest.substr(semicolon + 1);
        // The parameter ends at the next semicolon outside quotes.
        size_t end = 0;
        for (bool quoted = false; end < rest.size() && (quoted || rest[end] != ';'); ++end) {
            if (rest[end] == '"') quoted = !quoted;
            else if (quoted && rest[end] == '\\') ++end;
        }
        // A backslash as the last character moves end one past the size, hence the min.
        const std::string_view param = rest.substr(0, std::min(end, rest.size()));
        const auto equals = param.find('=');
        std::string name(trim(param.substr(0, equals)));
        for (char& c : name) c = g_ascii_tolower(c);
        const std::string value = equals == std::string_view::npos ? "" : unquote(param.substr(equals + 1));
        // Parameters with no name are dropped; repeated names are all kept in order and param()
        // returns the first.
        if (!name.empty()) link.params.emplace_back(std::move(name), value);
        rest = rest.substr(std::min(end, rest.size()));
    }
    return link;
}

std::optional<std::string> param(const LinkValue& link, std::string_view name) {
    for (const auto& [key, value] : link.params) {
        if (key == name) return value;
    }
    return std::nullopt;
}

bool is_ice_server(const LinkValue& link) {
    const auto rel = param(link, "rel");
    if (!rel) return false;
    // rel may list several relation types separated by spaces; ice-server matches in any case.
    std::string_view relations(*rel);
    while (!relations.empty()) {
        const auto space = relations.find(' ');
        const std::string_view one = relations.substr(0, space);
        if (one.size() == 10 && g_ascii_strncasecmp(one.data(), "ice-server", 10) == 0) return true;
        if (space == std::string_view::npos) break;
        relations = relations.substr(space + 1);
    }
    return false;
}

std::string escaped(const std::string& text) {
    // Every reserved character is escaped, so a credential "a:b" becomes "a%3Ab" and cannot split
    // the user part.
    const gst::StringPtr out = gst::StringPtr::take(g_uri_escape_string(text.c_str(), nullptr, FALSE));
    return out ? out.get() : "";
}

// RFC 7064/7065 URIs ("stun:host:port", "turn:host?transport=tcp") in the
// form webrtcbin parses.
std::optional<std::string> webrtcbin_uri(const LinkValue& link) {
    const std::string_view uri(link.target);
    const auto colon = uri.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string scheme(uri.substr(0, colon));
    for (char& c : scheme) c = g_ascii_tolower(c);
    std::string_view rest = uri.substr(colon + 1);
    if (rest.starts_with("//")) rest = rest.substr(2);
    if (rest.empty()) return std::nullopt;
    if (scheme == "stun" || scheme == "stuns") return fmt::format("{}://{}", scheme, rest);
    if (scheme != "turn" && scheme != "turns") return std::nullopt;
    const auto username = param(link, "username");
    const auto credential = param(link, "credential");
    // A TURN link lacking either credential is still used, with no user part.
    if (!username || !credential) return fmt::format("{}://{}", scheme, rest);
    return fmt::format("{}://{}:{}@{}", scheme, escaped(*username), escaped(*credential), rest);
}

struct Remembered {
    std::mutex mutex;  // protects entries; a leaf lock, taken with no other lock held
    std::deque<std::pair<std::string, std::vector<std::string>>> entries;  // newest last
};

// A function-local static, built once on first use even when several threads call at once.
Remembered& remembered() {
    static Remembered instance;
    return instance;
}

}  // namespace

std::vector<std::string> ice_servers_from_links(const std::vector<std::string>& link_values) {
    std::vector<std::string> servers;
    for (const std::string& value : link_values) {
        for (const std::string_view text : split_links(value)) {
            const auto link = parse_link(text);
            if (!link || !is_ice_server(*link)) continue;
            // Servers keep the order of the values and of the links within each.
            if (auto uri = webrtcbin_uri(*link)) servers.push_back(std::move(*uri));
        }
    }
    return servers;
}

void remember_ice_servers(const std::string& endpoint, std::vector<std::string> servers) {
    Remembered& store = remembered();
    const std::lock_guard lock(store.mutex);
    // Removing the old entry first keeps one per endpoint and makes a renewed one the newest; an
    // empty list only forgets the endpoint.
    std::erase_if(store.entries, [&](const auto& entry) { return entry.first == endpoint; });
    if (servers.empty()) return;
    if (store.entries.size() >= kRememberedEndpoints) store.entries.pop_front();
    store.entries.emplace_back(endpoint, std::move(servers));
}

std::vector<std::string> remembered_ice_servers(const std::string& endpoint) {
    Remembered& store = remembered();
    const std::lock_guard lock(store.mutex);
    for (const auto& [key, servers] : store.entries) {
        // Returns a copy, so the caller holds nothing under the lock.
        if (key == endpoint) return servers;
    }
    return {};
}

void apply_ice_servers(GstElement* webrtcbin, const std::vector<std::string>& servers) {
    bool stun_set = false;
    // When webrtcbin has no add-turn-server signal, each TURN URI goes to the turn-server property
    // instead.
    const bool can_add_turn = g_signal_lookup("add-turn-server", G_OBJECT_TYPE(webrtcbin)) != 0;
    for (const std::string& server : servers) {
        // "stuns" URIs also match and count as the one STUN server.
        if (server.starts_with("stun")) {
            if (stun_set) continue;  // webrtcbin takes one STUN server
            g_object_set(webrtcbin, "stun-server", server.c_str(), nullptr);
            stun_set = true;
        } else if (can_add_turn) {
            gboolean added = FALSE;
            // Whether webrtcbin accepted the server is not checked.
            g_signal_emit_by_name(webrtcbin, "add-turn-server", server.c_str(), &added);
        } else {
            g_object_set(webrtcbin, "turn-server", server.c_str(), nullptr);
        }
    }
}

}  // namespace ov::whip
