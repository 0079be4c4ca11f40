/*
 * Sends the WHIP offer as an HTTP POST and the session's DELETE through libcurl, and resolves
 * Location values against the URL the answer came from. Each request parses its URL first, builds
 * its header list, sets the curl options, then runs the transfer through perform(), which polls a
 * stop signal when one is given. Header and body callbacks fill an Exchange during the transfer,
 * so post_offer can tell a failure before the final response's headers from one while its body is
 * read. Error texts use the parsed URL with its password removed, never the token.
 */
#include "whip/http_post.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <string_view>

#include "core/utf8.hpp"
#include "whip/curl_handle.hpp"

namespace ov::whip {
namespace {

constexpr long kRequestLimitMs = 10'000;
constexpr long kMaxRedirects = 10;
constexpr int kStopCheckMs = 50;

// Runs the transfer on a multi handle that wakes every 50 ms, so a stop
// signal raised by close() ends it at once rather than at the time limit.
CURLcode perform(CURL* easy, const StopSignal* stop) {
    if (stop == nullptr) return curl_easy_perform(easy);
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
    curl_multi_add_handle(multi, easy);
    // Stays the result when the loop ends without a done message, as when the stop signal rises or
    // the transfer stops running unreported.
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    for (;;) {
        int running = 0;
        // A multi-level failure is reported as a send error, since no easy-level result exists.
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_SEND_ERROR;
            break;
        }
        int queued = 0;
        bool done = false;
        // Reads every queued message so the done message for this handle is not left behind.
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                result = message->data.result;
                done = true;
            }
        }
        if (done || running == 0) break;
        if (stop->load()) break;
        // Waits for socket activity at most 50 ms, so the stop signal is checked at least that
        // often.
        curl_multi_poll(multi, nullptr, 0, kStopCheckMs, nullptr);
    }
    curl_multi_remove_handle(multi, easy);
    curl_multi_cleanup(multi);
    return result;
}

void init_curl_once() {
    // curl_global_init is not thread-safe; negotiations may start on several threads.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct ParsedUrl {
    std::string text;    // normalised, credentials removed
    std::string scheme;  // lower case
};

std::optional<ParsedUrl> parse_url(const std::string& url) {
    const CurlUrlPtr handle = CurlUrlPtr::take(curl_url());
    // CURLU_NON_SUPPORT_SCHEME lets any scheme parse, so post_offer can reject a non-http(s) URL
    // with its own error text that names it.
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    char* raw_scheme = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &raw_scheme, 0) != CURLUE_OK) return std::nullopt;
    const CurlStringPtr scheme = CurlStringPtr::take(raw_scheme);
    // A password in the URL is a credential like the token: it stays out of error texts.
    curl_url_set(handle.get(), CURLUPART_PASSWORD, nullptr, 0);
    char* raw_host = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_HOST, &raw_host, 0) == CURLUE_OK) {
        // Host names are case-insensitive; older curl keeps them as written.
        const CurlStringPtr host = CurlStringPtr::take(raw_host);
        const gst::StringPtr lower = gst::StringPtr::take(g_ascii_strdown(host.get(), -1));
        curl_url_set(handle.get(), CURLUPART_HOST, lower.get(), 0);
    }
    char* raw_text = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_URL, &raw_text, CURLU_NO_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
    const CurlStringPtr text = CurlStringPtr::take(raw_text);
    return ParsedUrl{text.get(), scheme.get()};
}

// Visible ASCII, spaces, tabs and bytes above 0x7f; no control characters, so
// a value can never end the header line early.
bool valid_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // Tab passes, every other byte below 0x20 and 0x7f fail, so "abc\r\n" is refused.
        return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
    });
}

// Encodes one code point in one to four bytes; U+20AC is below 0x10000, so it becomes 0xE2 0x82
// 0xAC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

std::string lossy_text(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    // next_code_point reads one code point and moves pos past it; re-encoding each one builds the
    // text from code points alone.
    for (size_t pos = 0; pos < bytes.size();) append_utf8(text, next_code_point(bytes, pos));
    return text;
}

bool append_header(CurlListPtr& list, const std::string& line) {
    // With an empty list, list.get() is null and curl starts a new list.
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;  // the old list is untouched and still ours
    // The grown list holds the old nodes, so the old handle lets go without freeing them before it
    // takes the new head.
    static_cast<void>(list.release());
    list = CurlListPtr::take(grown);
    return true;
}

// What curl hands back while the request runs (curl's callbacks run on the
// calling thread, inside curl_easy_perform).
struct Exchange {
    CURL* curl = nullptr;
    std::string body;
    bool final_headers_done = false;  // the final response's headers are in; what fails now is the body
    std::optional<std::string> location;
    std::vector<std::string> links;
};

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The value of a "Name: value" line when its name is `name` (any case).
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
    // The colon must follow the name directly: "Location: x" matches, "Location : x" does not.
    if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
    if (g_ascii_strncasecmp(line.data(), name.data(), name.size()) != 0) return std::nullopt;
    return trimmed(line.substr(name.size() + 1));
}

// curl calls this once per header line, the status line and the blank line ending each block
// included; returning any count other than the bytes given would abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new response (after 100 Continue or a redirect) starts over.
        exchange->final_headers_done = false;
        exchange->body.clear();
        exchange->location.reset();
        exchange->links.clear();
    } else if (auto location = header_value(line, "Location")) {
        exchange->location = std::string(*location);
    } else if (auto link = header_value(line, "Link")) {
        exchange->links.emplace_back(*link);
    } else if (line == "\r\n" || line == "\n") {
        // The blank line ends a header block; a 1xx block such as 100 Continue leaves
        // final_headers_done false.
        long status = 0;
        curl_easy_getinfo(exchange->curl, CURLINFO_RESPONSE_CODE, &status);
        exchange->final_headers_done = status >= 200;
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    static_cast<Exchange*>(user)->body.append(data, size * count);
    return size * count;
}

}  // namespace

std::optional<std::string> normalised_url(const std::string& url) {
    auto parsed = parse_url(url);
    if (!parsed) return std::nullopt;
    return std::move(parsed->text);
}

Result<HttpReply, std::string> post_offer(const OfferPost& request) {
    init_curl_once();
    const auto url = parse_url(request.endpoint);
    // The URL could not be parsed, so the text names no URL.
    if (!url) return std::string("builder error");
    if (url->scheme != "http" && url->scheme != "https") return fmt::format("builder error for url ({})", url->text);

    CurlListPtr headers;
    if (!append_header(headers, "Content-Type: application/sdp")) return std::string("builder error");
    if (request.bearer_token) {
        if (!valid_header_value(*request.bearer_token)) return std::string("builder error");
        if (!append_header(headers, "Authorization: Bearer " + *request.bearer_token)) {
            return std::string("builder error");
        }
    }
    // curl would otherwise ask larger offers to wait for "100 Continue".
    if (!append_header(headers, "Expect:")) return std::string("builder error");

    const CurlPtr curl = CurlPtr::take(curl_easy_init());
    if (!curl) return std::string("builder error");
    Exchange exchange{curl.get(), {}, false, std::nullopt, {}};
    CURL* c = curl.get();
    // The endpoint is used as given; the parsed form only serves error texts.
    curl_easy_setopt(c, CURLOPT_URL, request.endpoint.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kRequestLimitMs);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl reads the SDP from request.sdp without copying it, which lasts until perform returns.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.sdp.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.sdp.size()));
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Redirects are followed only to http or https.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // 307 and 308 keep the POST and its body by themselves; these keep it on 301, 302 and 303 too.
    curl_easy_setopt(c, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &exchange);

    // A null stop pointer runs the plain blocking transfer.
    const CURLcode code = perform(c, request.stop.get());
    HttpReply reply;
    // Read even after a failure: the status is 0 when no response arrived.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    const char* effective = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
    reply.url = effective != nullptr ? effective : request.endpoint;
    reply.location = std::move(exchange.location);
    reply.links = std::move(exchange.links);
    if (code == CURLE_OK) {
        reply.body = lossy_text(exchange.body);
        return reply;
    }
    if (code == CURLE_TOO_MANY_REDIRECTS) return fmt::format("error following redirect for url ({})", url->text);
    // A timeout, a stop or a transport failure before the final headers means no usable answer.
    if (!exchange.final_headers_done) return fmt::format("error sending request for url ({})", url->text);
    // The final headers arrived, so the reply is returned with what body was read and body_error
    // set.
    reply.body = lossy_text(exchange.body);
    reply.body_error = fmt::format("request or response body error for url ({})", url->text);
    return reply;
}

std::optional<std::string> resolve_url(const std::string& base, const std::string& reference) {
    const CurlUrlPtr handle = CurlUrlPtr::take(curl_url());
    // Flags 0 here, unlike parse_url, so only schemes curl supports are accepted as the base.
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
    // Setting a URL on a handle that holds one resolves it as a reference.
    if (curl_url_set(handle.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* raw = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK) return std::nullopt;
    const CurlStringPtr text = CurlStringPtr::take(raw);
    // Parsed again only to check the resolved scheme is http or https.
    const auto parsed = parse_url(text.get());
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return std::nullopt;
    return std::string(text.get());
}

std::optional<std::string> delete_resource(const std::string& url, const std::optional<std::string>& bearer_token,
                                           long limit_ms, const StopSignal* stop) {
    init_curl_once();
    const auto parsed = parse_url(url);
    if (!parsed) return std::string("builder error");
    CurlListPtr headers;
    if (bearer_token) {
        if (!valid_header_value(*bearer_token)) return std::string("builder error");
        if (!append_header(headers, "Authorization: Bearer " + *bearer_token)) return std::string("builder error");
    }
    const CurlPtr curl = CurlPtr::take(curl_easy_init());
    if (!curl) return std::string("builder error");
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limit_ms);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // Without CURLOPT_FOLLOWLOCATION a 3xx answer is not followed and falls to the status check
    // below.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Discards any answer body so curl does not write it to standard output.
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
    const CURLcode code = perform(c, stop);
    // Transport failures, timeout and stop included, use curl's own error text.
    if (code != CURLE_OK) return fmt::format("{} for url ({})", curl_easy_strerror(code), parsed->text);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return fmt::format("status {} for url ({})", status, parsed->text);
    return std::nullopt;
}

}  // namespace ov::whip
