// Pieces of a WHIP session that need no peer: the texts of a rejected offer,
// the URL form used in error texts, the offer correction, the tuning of a
// real webrtcbin's ICE agent, the session URL and the ICE servers of an
// answer, the capture time extension in offer and answer, and the judgement
// of a silent peer.

#include <fmt/format.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "gst/handle.hpp"
#include "whip/http_post.hpp"
#include "whip/capture_time.hpp"
#include "whip/http_status.hpp"
#include "whip/ice_servers.hpp"
#include "whip/ice_tuning.hpp"
#include "whip/offer_fixup.hpp"
#include "whip/peer_silence.hpp"
#include "whip/session_teardown.hpp"
#include "whip/webrtc_handles.hpp"

namespace ov::whip {
namespace {

TEST(RejectionText, StatusReasonAndBody) {
    struct Case {
        long code;
        const char* body;
        const char* expected;
    };
    const Case cases[] = {
        {401, "denied", "WHIP server rejected offer: 401 Unauthorized \u2014 denied"},
        {404, "", "WHIP server rejected offer: 404 Not Found \u2014 "},
        {599, "busy", "WHIP server rejected offer: 599 <unknown status code> \u2014 busy"},
        {503, "try later\n", "WHIP server rejected offer: 503 Service Unavailable \u2014 try later\n"},
        {302, "", "WHIP server rejected offer: 302 Found \u2014 "},
        {199, "", "WHIP server rejected offer: 199 <unknown status code> \u2014 "},
    };
    for (const Case& c : cases) EXPECT_EQ(rejection_text(c.code, c.body), c.expected);
}

TEST(NormalisedUrl, AsErrorTextsShowIt) {
    struct Case {
        const char* url;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"http://10.77.0.1:8080/whip", "http://10.77.0.1:8080/whip"},
        {"http://10.77.0.1:8080", "http://10.77.0.1:8080/"},
        {"HTTPS://Media.Example:443/whip/a?x=1", "https://media.example/whip/a?x=1"},
        {"http://user:secret@10.77.0.1/whip", "http://user@10.77.0.1/whip"},
        {"10.77.0.1:8080/whip", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(normalised_url(c.url), c.expected) << c.url;
}

TEST(PostOffer, UnusableUrlsAndHeaderValuesAreBuilderErrors) {
    const auto post = [](std::string endpoint, std::optional<std::string> token) {
        auto result = post_offer(OfferPost{std::move(endpoint), std::move(token), "v=0\r\n", nullptr});
        return result ? std::string("sent") : result.error();
    };
    EXPECT_EQ(post("not a url", std::nullopt), "builder error");
    EXPECT_EQ(post("ftp://127.0.0.1/whip", std::nullopt), "builder error for url (ftp://127.0.0.1/whip)");
    // a line break would end the header early and let the token inject headers
    EXPECT_EQ(post("http://127.0.0.1:9/whip", "abc\r\nX-Injected: 1"), "builder error");
}

SdpMessagePtr parse_sdp(const std::string& text) {
    GstSDPMessage* raw = nullptr;
    gst_sdp_message_new_from_text(text.c_str(), &raw);
    return SdpMessagePtr::take(raw);
}

std::vector<std::string> fmtp_lines(const GstSDPMessage* message) {
    std::vector<std::string> lines;
    for (guint m = 0; m < gst_sdp_message_medias_len(message); ++m) {
        const GstSDPMedia* media = gst_sdp_message_get_media(message, m);
        for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
            const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
            if (std::string(attribute->key) == "fmtp") lines.emplace_back(attribute->value);
        }
    }
    return lines;
}

TEST(OfferFixup, DeclaresPacketizationModeOneForH264Only) {
    const std::string head = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
    struct Case {
        const char* name;
        std::string media;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"no format parameters", "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\n",
         {"96 packetization-mode=1"}},
        {"other parameters kept", "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 profile-level-id=42e01f\r\n",
         {"96 profile-level-id=42e01f;packetization-mode=1"}},
        {"an explicit mode stays", "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=0\r\n",
         {"96 packetization-mode=0"}},
        {"other codecs untouched", "m=video 9 UDP/TLS/RTP/SAVPF 97\r\na=rtpmap:97 H265/90000\r\n", {}},
        {"every H.264 payload type", "m=video 9 UDP/TLS/RTP/SAVPF 96 98\r\na=rtpmap:96 H264/90000\r\na=rtpmap:98 h264/90000\r\n",
         {"96 packetization-mode=1", "98 packetization-mode=1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SdpMessagePtr offer = parse_sdp(head + c.media);
        ASSERT_TRUE(offer);
        declare_h264_packetization(offer.get());
        EXPECT_EQ(fmtp_lines(offer.get()), c.expected);
    }
}

class Capture : public log::Sink {
public:
    Capture() { log::install_sink(this); }
    ~Capture() override { log::install_sink(nullptr); }

    void write(const log::Record& record) noexcept override {
        try {
            const std::lock_guard lock(mutex_);  // protects lines_
            lines_.push_back({record.level, std::string(record.target), record.message});
        } catch (...) {
        }
    }
    bool has(log::Level level, std::string_view target, const std::string& message) {
        const std::lock_guard lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(), [&](const Line& line) {
            return line.level == level && line.target == target && line.message == message;
        });
    }

private:
    struct Line {
        log::Level level;
        std::string target;
        std::string message;
    };
    std::mutex mutex_;
    std::vector<Line> lines_;
};

using ObjectPtr = gst::ObjectPtr<GObject>;

ObjectPtr nice_agent(GstElement* webrtcbin) {
    GObject* ice = nullptr;
    g_object_get(webrtcbin, "ice-agent", &ice, nullptr);
    const ObjectPtr ice_ref = ObjectPtr::take(ice);
    GObject* agent = nullptr;
    g_object_get(ice_ref.get(), "agent", &agent, nullptr);
    return ObjectPtr::take(agent);
}

bool runtime_writable(GObject* object, const char* name) {
    GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), name);
    return pspec && (pspec->flags & G_PARAM_WRITABLE) && !(pspec->flags & G_PARAM_CONSTRUCT_ONLY);
}

TEST(IceTuning, SetsWhatTheAgentAllowsAndNamesWhatItSkips) {
    const gst::ElementPtr webrtcbin = gst::ElementPtr::ref(gst_element_factory_make("webrtcbin", nullptr));
    if (!webrtcbin) GTEST_SKIP() << "webrtcbin is not installed";
    const ObjectPtr agent = nice_agent(webrtcbin.get());
    ASSERT_TRUE(agent);
    g_object_set(agent.get(), "upnp", TRUE, "keepalive-conncheck", FALSE, "stun-max-retransmissions", 7u, nullptr);

    Capture capture;
    log::set_max_level(log::Level::Debug);
    EXPECT_EQ(tune_ice_agent(webrtcbin.get()), std::nullopt);

    gboolean upnp = TRUE, keepalive = FALSE;
    guint retransmissions = 0;
    g_object_get(agent.get(), "upnp", &upnp, "keepalive-conncheck", &keepalive, "stun-max-retransmissions",
                 &retransmissions, nullptr);
    EXPECT_FALSE(upnp);
    EXPECT_TRUE(keepalive);
    EXPECT_EQ(retransmissions, 3u);
    const std::string skipped =
        "[WHIP] ICE agent consent-freshness property is unavailable or not runtime-writable, skipping";
    if (runtime_writable(agent.get(), "consent-freshness")) {
        gboolean consent = FALSE;
        g_object_get(agent.get(), "consent-freshness", &consent, nullptr);
        EXPECT_TRUE(consent);
        EXPECT_FALSE(capture.has(log::Level::Debug, log::kWhip, skipped));
    } else {
        // libnice before 0.1.22 fixes consent freshness at construction
        EXPECT_TRUE(capture.has(log::Level::Debug, log::kWhip, skipped));
    }
}

TEST(IceTuning, PacesConnectivityChecksAtTheSmallestIntervalIceAllows) {
    const gst::ElementPtr webrtcbin = gst::ElementPtr::ref(gst_element_factory_make("webrtcbin", nullptr));
    if (!webrtcbin) GTEST_SKIP() << "webrtcbin is not installed";
    const ObjectPtr agent = nice_agent(webrtcbin.get());
    ASSERT_TRUE(agent);
    if (!runtime_writable(agent.get(), "stun-pacing-timer")) GTEST_SKIP() << "this libnice fixes its check pacing";
    g_object_set(agent.get(), "stun-pacing-timer", 20u, nullptr);

    EXPECT_EQ(tune_ice_agent(webrtcbin.get()), std::nullopt);

    guint pacing_ms = 0;
    g_object_get(agent.get(), "stun-pacing-timer", &pacing_ms, nullptr);
    EXPECT_EQ(pacing_ms, 5u);
}

TEST(SessionUrl, LocationResolvedAgainstTheEndpoint) {
    struct Case {
        const char* base;
        const char* location;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"http://10.77.0.1:8080/whip", "/whip/session/1", "http://10.77.0.1:8080/whip/session/1"},
        {"http://10.77.0.1:8080/whip/endpoint", "session/7", "http://10.77.0.1:8080/whip/session/7"},
        {"http://10.77.0.1:8080/whip", "https://media.example/s/abc?x=1", "https://media.example/s/abc?x=1"},
        {"https://media.example/whip", "//other.example/s", "https://other.example/s"},
        {"http://10.77.0.1:8080/whip", "ftp://10.77.0.1/s", std::nullopt},
        {"not a url", "/s", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(resolve_url(c.base, c.location), c.expected) << c.location;
}

TEST(DeleteResource, FailuresComeBackAsText) {
    // nothing listens on the discard port of loopback
    const auto error = delete_resource("http://127.0.0.1:9/whip/session/1", "TOKEN", 2000, nullptr);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->find("TOKEN"), std::string::npos);
    EXPECT_NE(error->find("for url (http://127.0.0.1:9/whip/session/1)"), std::string::npos) << *error;
    EXPECT_EQ(delete_resource("http://127.0.0.1:9/s", "abc\r\nX-Injected: 1", 2000, nullptr), "builder error");
}

// A server on loopback that answers one request with `reply`, whatever it asks.
class OneAnswer {
public:
    explicit OneAnswer(std::string reply) : reply_(std::move(reply)) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            const int client = accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            char request[4096];
            (void)!read(client, request, sizeof(request));
            (void)!write(client, reply_.data(), reply_.size());
            close(client);
        });
    }
    ~OneAnswer() {
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    OneAnswer(const OneAnswer&) = delete;
    OneAnswer& operator=(const OneAnswer&) = delete;
    std::string url() const { return fmt::format("http://127.0.0.1:{}/whip/session/1", port_); }

private:
    std::string reply_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// What a server answered is delivered, whatever the status; a DELETE that
// reached no server comes back, to be sent again before the next offer.
TEST(DeleteWhipSessions, ReturnsTheSessionsNoServerTook) {
    const OneAnswer gone("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    const OneAnswer deleted("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    const WhipSession refused{"http://127.0.0.1:9/whip/session/1", "TOKEN"};
    const std::vector<WhipSession> sessions{{gone.url(), std::nullopt}, refused, {deleted.url(), "TOKEN"}};
    const std::vector<WhipSession> undelivered = delete_whip_sessions(sessions);
    ASSERT_EQ(undelivered.size(), 1u);
    EXPECT_EQ(undelivered[0].url, refused.url);
    EXPECT_EQ(undelivered[0].token, refused.token);
}

TEST(IceServers, FromLinkHeaders) {
    struct Case {
        const char* name;
        std::vector<std::string> links;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"stun", {"<stun:stun.example.net>; rel=\"ice-server\""}, {"stun://stun.example.net"}},
        {"turn with credentials",
         {"<turn:turn.example.net:3478?transport=udp>; rel=\"ice-server\"; username=\"us er\"; "
          "credential=\"p@ss:w\"; credential-type=\"password\""},
         {"turn://us%20er:p%40ss%3Aw@turn.example.net:3478?transport=udp"}},
        {"several in one value, other relations left out",
         {"<stun:10.77.0.2:3478>; rel=\"ice-server\", <https://x.example/a>; rel=\"next\", "
          "<turns:t.example:5349>; rel=ice-server; username=u; credential=c"},
         {"stun://10.77.0.2:3478", "turns://u:c@t.example:5349"}},
        {"several values, in order", {"<stun:a.example>; rel=\"ice-server\"", "<stun:b.example>; REL=\"ice-server\""},
         {"stun://a.example", "stun://b.example"}},
        {"other schemes and broken values", {"<http://a.example>; rel=\"ice-server\"", "stun:a.example; rel=ice-server", ""},
         {}},
    };
    for (const Case& c : cases) EXPECT_EQ(ice_servers_from_links(c.links), c.expected) << c.name;
}

TEST(IceServers, RememberedPerEndpoint) {
    remember_ice_servers("http://10.77.0.1/a", {"stun://a.example"});
    remember_ice_servers("http://10.77.0.1/b", {"stun://b.example"});
    EXPECT_EQ(remembered_ice_servers("http://10.77.0.1/a"), std::vector<std::string>{"stun://a.example"});
    remember_ice_servers("http://10.77.0.1/a", {});
    EXPECT_TRUE(remembered_ice_servers("http://10.77.0.1/a").empty());
    EXPECT_EQ(remembered_ice_servers("http://10.77.0.1/b"), std::vector<std::string>{"stun://b.example"});
    for (int i = 0; i < 100; ++i) remember_ice_servers(fmt::format("http://10.77.0.1/{}", i), {"stun://x.example"});
    EXPECT_TRUE(remembered_ice_servers("http://10.77.0.1/b").empty()) << "the oldest endpoints are forgotten";
}

std::vector<std::string> extmap_lines(const GstSDPMessage* message) {
    std::vector<std::string> lines;
    for (guint m = 0; m < gst_sdp_message_medias_len(message); ++m) {
        const GstSDPMedia* media = gst_sdp_message_get_media(message, m);
        for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
            const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
            if (std::string(attribute->key) == "extmap") lines.emplace_back(attribute->value);
        }
    }
    return lines;
}

TEST(AbsCaptureTime, OfferedUnderAFreeIdAndFoundInTheAnswer) {
    const std::string head = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
    const std::string uri = "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time";
    const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\n";

    const SdpMessagePtr plain = parse_sdp(head + video);
    EXPECT_EQ(offer_abs_capture_time(plain.get()), 2);
    EXPECT_EQ(extmap_lines(plain.get()), std::vector<std::string>{"2 " + uri});

    const SdpMessagePtr crowded = parse_sdp(head + video + "a=extmap:2 urn:a\r\na=extmap:3/sendonly urn:b\r\n");
    EXPECT_EQ(offer_abs_capture_time(crowded.get()), 4);

    const SdpMessagePtr audio = parse_sdp(head + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 OPUS/48000/2\r\n");
    EXPECT_EQ(offer_abs_capture_time(audio.get()), std::nullopt);
    EXPECT_TRUE(extmap_lines(audio.get()).empty());

    EXPECT_EQ(accepted_abs_capture_time(parse_sdp(head + video + "a=extmap:5 " + uri + "\r\n").get()), 5);
    EXPECT_EQ(accepted_abs_capture_time(parse_sdp(head + video).get()), std::nullopt);
}

TEST(PeerSilence, CountsFromTheConnectionOnceMediaWentOutAndFollowsThePeersRhythm) {
    constexpr int64_t s = 1'000'000'000;
    PeerSilence silence;
    silence.heard(1 * s);  // the handshake, before the connection
    EXPECT_EQ(silence.overdue(60 * s), std::nullopt) << "not connected: no judgement";
    silence.connected(60 * s);
    EXPECT_EQ(silence.overdue(90 * s), std::nullopt) << "nothing sent yet: the peer has nothing to report on";
    silence.sent();
    EXPECT_EQ(silence.limit(), std::chrono::seconds(3));
    EXPECT_EQ(silence.overdue(63 * s), std::nullopt);
    EXPECT_EQ(silence.overdue(63 * s + 1), std::chrono::nanoseconds(3 * s + 1)) << "silent since the connection";

    silence.heard(61 * s);
    EXPECT_EQ(silence.overdue(64 * s), std::nullopt);
    EXPECT_TRUE(silence.overdue(64 * s + 1));

    // a peer that reports every 2.5 s gets 5 s
    silence.heard(63 * s + s / 2);
    EXPECT_EQ(silence.limit(), std::chrono::seconds(5));
    EXPECT_EQ(silence.overdue(68 * s), std::nullopt);
    EXPECT_TRUE(silence.overdue(68 * s + s / 2 + 1));
}

}  // namespace
}  // namespace ov::whip
