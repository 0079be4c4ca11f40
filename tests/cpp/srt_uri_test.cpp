/*
 * Checks that parse_srt_uri and masked_srt_uri handle literal URIs as expected. The tests cover
 * the fields a full caller URI yields, the mode taken from whether a host is given, the text of
 * each refusal, and that passphrase values never reach error messages or the description of an SRT
 * sink. The table-driven tests loop over pairs of input and expectation, and stream the URI into
 * each failure so a broken row names itself.
 */
#include <gtest/gtest.h>

#include "core/sink.hpp"
#include "core/srt_uri.hpp"

namespace ov {
namespace {

TEST(SrtUri, CallerWithEveryParameter) {
    // The passphrase is percent-encoded, and %26 and %3D must come back as & and =. The expected
    // value a&b=c-secret therefore shows that decoding happens after the query is split on & and
    // =.
    const auto parsed =
        parse_srt_uri("srt://cam.example:9000?mode=caller&latency=200&passphrase=a%26b%3Dc-secret&pbkeylen=24&streamid=cam1");
    ASSERT_TRUE(parsed) << parsed.error();
    const SrtUri& uri = parsed.value();
    EXPECT_EQ(uri.host, "cam.example");
    EXPECT_EQ(uri.port, 9000);
    EXPECT_EQ(uri.mode, SrtMode::Caller);
    EXPECT_EQ(uri.latency_ms, 200);
    EXPECT_EQ(uri.passphrase, "a&b=c-secret");
    EXPECT_EQ(uri.pbkeylen, 24);
    EXPECT_EQ(uri.streamid, "cam1");
}

TEST(SrtUri, ModeFollowsTheHostUnlessGiven) {
    // An empty host means listener and a host means caller, while an explicit mode overrides
    // either. The last line shows that a bracketed IPv6 host is stored without its brackets.
    const std::pair<const char*, SrtMode> cases[] = {
        {"srt://:9000", SrtMode::Listener},
        {"srt://127.0.0.1:9000", SrtMode::Caller},
        {"srt://127.0.0.1:9000?mode=listener", SrtMode::Listener},
        {"srt://[::1]:9000?mode=caller", SrtMode::Caller},
    };
    for (const auto& [text, mode] : cases) {
        const auto parsed = parse_srt_uri(text);
        ASSERT_TRUE(parsed) << text << ": " << parsed.error();
        EXPECT_EQ(parsed.value().mode, mode) << text;
    }
    EXPECT_EQ(parse_srt_uri("srt://[::1]:9000").value().host, "::1");
}

TEST(SrtUri, RefusalsNameTheProblemAndHideThePassphrase) {
    const std::pair<const char*, const char*> cases[] = {
        {"rtp://:9000", "expected srt://HOST:PORT or srt://:PORT"},
        {"srt://host", "no port"},
        {"srt://:70000", "the port must be a number from 1 to 65535"},
        {"srt://:9000?mode=rendezvous&passphrase=0123456789", "mode must be caller or listener"},
        {"srt://:9000?mode=caller", "a caller needs a host to call"},
        {"srt://:9000?latency=-5", "latency must be a whole number of milliseconds"},
        {"srt://:9000?passphrase=short", "the passphrase must have 10 to 79 characters"},
        {"srt://:9000?passphrase=0123456789&pbkeylen=8", "pbkeylen must be 16, 24 or 32"},
        {"srt://:9000?passphrase=0123456789%zz", "bad percent-encoding in 'passphrase'"},
        {"srt://:9000?passphrase=0123456789&colour=blue", "unknown parameter 'colour'"},
    };
    for (const auto& [text, complaint] : cases) {
        const auto parsed = parse_srt_uri(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_NE(parsed.error().find(complaint), std::string::npos) << parsed.error();
        // Every row that carries a passphrase uses 0123456789, so this check shows that no refusal
        // repeats the secret, even when another parameter is the one refused.
        EXPECT_EQ(parsed.error().find("0123456789"), std::string::npos) << parsed.error();
    }
}

TEST(SrtUri, MaskingReplacesEveryPassphraseValueOnly) {
    EXPECT_EQ(masked_srt_uri("srt://:9000"), "srt://:9000");
    EXPECT_EQ(masked_srt_uri("srt://:9000?passphrase=secret-one&latency=20&passphrase=secret-two"),
              "srt://:9000?passphrase=***&latency=20&passphrase=***");
    // Only the key of each pair is compared, so the text passphrase= inside the value of streamid
    // is left as it is.
    EXPECT_EQ(masked_srt_uri("srt://h:1?streamid=passphrase=x"), "srt://h:1?streamid=passphrase=x");
    // Masking matches the key without regard to case, yet parsing treats PassPhrase as unknown.
    // The refusal below therefore quotes the URI with its value already masked.
    EXPECT_EQ(masked_srt_uri("srt://h:1?PassPhrase=0123456789"), "srt://h:1?PassPhrase=***");
    const auto refused = parse_srt_uri("srt://h:1?PassPhrase=0123456789");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Invalid SRT URI 'srt://h:1?PassPhrase=***': unknown parameter 'PassPhrase'");
    EXPECT_EQ(describe(sink::Srt{"srt://h:1?mode=caller&passphrase=0123456789"}),
              "Srt { uri: \"srt://h:1?mode=caller&passphrase=***\" }");
}

}  // namespace
}  // namespace ov
