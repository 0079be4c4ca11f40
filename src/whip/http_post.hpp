#pragma once

// The one HTTP request of a WHIP session: the offer goes out as a POST, the
// status and the body come back. Failures are the client's error texts:
// "builder error", "error sending request for url (URL)", "request or
// response body error for url (URL)", "error following redirect for url (URL)".

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/stop_signal.hpp"

namespace ov::whip {

struct HttpReply {
    long status = 0;
    std::string body;                       // read as UTF-8, invalid bytes replaced
    std::optional<std::string> body_error;  // set when the body could not be read in full
    std::string url;                        // where the final response came from (after redirects)
    std::optional<std::string> location;    // the final response's Location header, as sent
    std::vector<std::string> links;         // the final response's Link header values, in order
};

struct OfferPost {
    std::string endpoint;
    std::optional<std::string> bearer_token;
    std::string sdp;
    // The stream's stop signal, if any: the exchange is abandoned when it rises.
    std::shared_ptr<const StopSignal> stop;
};

// POSTs the offer with a 10-second limit on the whole exchange. The error text
// never contains the token.
Result<HttpReply, std::string> post_offer(const OfferPost& request);

// Sends DELETE to `url` with the bearer token, giving up after `limit_ms`
// or as soon as `stop` (if any) is raised. nullopt for a 2xx answer, else
// what went wrong (never the token).
std::optional<std::string> delete_resource(const std::string& url, const std::optional<std::string>& bearer_token,
                                           long limit_ms, const StopSignal* stop);

// `reference` (a Location value, relative or absolute) resolved against
// `base`; nullopt when either cannot be parsed or the result is not http(s).
std::optional<std::string> resolve_url(const std::string& base, const std::string& reference);

// The URL as the client writes it in error texts ("http://10.77.0.1:8080/whip"),
// or nullopt when it cannot be parsed.
std::optional<std::string> normalised_url(const std::string& url);

}  // namespace ov::whip
