// DTLS pieces that need no peer: putting back together records that a peer
// cut across datagrams, and the certificate our transports present.

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "whip/dtls_certificate.hpp"
#include "whip/dtls_record_joiner.hpp"

namespace ov::whip {
namespace {

using Bytes = std::vector<uint8_t>;
using Verdict = DtlsRecordJoiner::Verdict;

// A DTLS 1.2 handshake record with `length` bytes of body.
Bytes record(size_t length, uint8_t fill) {
    // The 13-byte header written below overwrites the first 13 fill bytes, leaving length bytes of
    // body.
    Bytes bytes(13 + length, fill);
    // Content type 22 is handshake and FE FD is DTLS 1.2, followed by a zero 2-byte epoch and a
    // zero 6-byte sequence number. Last comes the body length big-endian, so 1700 gives 0x06,
    // 0xA4.
    const uint8_t header[] = {22, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(length >> 8),
                              static_cast<uint8_t>(length & 0xFF)};
    std::copy(std::begin(header), std::end(header), bytes.begin());
    return bytes;
}

Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes out(a.size() + b.size());
    // The inner copy returns the end of a inside out, which is where b is written.
    std::copy(b.begin(), b.end(), std::copy(a.begin(), a.end(), out.begin()));
    return out;
}

Bytes slice(const Bytes& bytes, size_t from, size_t to) {
    // Only the end is clamped to the size; from must not exceed it.
    return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(std::min(to, bytes.size())));
}

TEST(DtlsRecordWalk, Table) {
    // The record is 1713 bytes, so a cut at 1500 leaves a 213-byte rest.
    const Bytes hello = record(1700, 0xAB);
    struct Case {
        const char* name;
        Bytes bytes;
        RecordWalk expected;
    };
    // The rest of a cut record starts with 0xAB body bytes, so it does not parse as a record. A
    // first byte of 0x80 or a version of 3,3 fails the DTLS header, and so does an empty datagram.
    const Case cases[] = {
        {"one whole record", record(100, 1), RecordWalk::Whole},
        {"two whole records", concat(record(100, 1), record(20, 2)), RecordWalk::Whole},
        {"cut in the body", slice(hello, 0, 1500), RecordWalk::Incomplete},
        {"cut in the second header", slice(concat(record(10, 1), record(10, 2)), 0, 30), RecordWalk::Incomplete},
        {"RTP", Bytes{0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, RecordWalk::NotDtls},
        {"the rest of a cut record", slice(hello, 1500, hello.size()), RecordWalk::NotDtls},
        {"TLS, not DTLS", Bytes{22, 3, 3, 0, 5, 1, 2, 3, 4, 5}, RecordWalk::NotDtls},
        {"empty", Bytes{}, RecordWalk::NotDtls},
    };
    for (const Case& c : cases) EXPECT_EQ(walk_dtls_records(c.bytes), c.expected) << c.name;
}

TEST(DtlsRecordJoiner, JoinsARecordCutAt1500Bytes) {
    DtlsRecordJoiner joiner;
    const auto now = DtlsRecordJoiner::Clock::now();
    const Bytes hello = record(1700, 0xAB);
    EXPECT_EQ(joiner.offer(slice(hello, 0, 1500), now), Verdict::Hold);
    // The rest arrives 1 s after the head and is still joined.
    ASSERT_EQ(joiner.offer(slice(hello, 1500, hello.size()), now + std::chrono::seconds(1)), Verdict::Joined);
    // joined() yields both datagrams' bytes in order, equal to the original record.
    EXPECT_EQ(Bytes(joiner.joined().begin(), joiner.joined().end()), hello);
    // Whole records and other traffic pass as they are afterwards.
    EXPECT_EQ(joiner.offer(record(50, 3), now), Verdict::Pass);
    EXPECT_EQ(joiner.offer(Bytes{0x80, 96, 1, 2}, now), Verdict::Pass);
}

TEST(DtlsRecordJoiner, RestCarryingTheStartOfARetransmissionWaitsForItsEnd) {
    // The peer reads its output 1500 bytes at a time: the second datagram is
    // the rest of the first flight and the start of its retransmission.
    DtlsRecordJoiner joiner;
    const auto now = DtlsRecordJoiner::Clock::now();
    const Bytes hello = record(1700, 0xAB);
    // The stream is 3426 bytes. The middle datagram holds the 213-byte rest of the first record
    // and 1287 bytes of the second, which is itself cut, so it is held again.
    const Bytes stream = concat(hello, hello);
    EXPECT_EQ(joiner.offer(slice(stream, 0, 1500), now), Verdict::Hold);
    EXPECT_EQ(joiner.offer(slice(stream, 1500, 3000), now), Verdict::Hold);
    ASSERT_EQ(joiner.offer(slice(stream, 3000, stream.size()), now), Verdict::Joined);
    // The joined output covers both records in full.
    EXPECT_EQ(joiner.joined().size(), stream.size());
}

TEST(DtlsRecordJoiner, StaleOrUnrelatedHeldBytesAreDropped) {
    const auto now = DtlsRecordJoiner::Clock::now();
    const Bytes hello = record(1700, 0xAB);
    {
        DtlsRecordJoiner joiner;
        EXPECT_EQ(joiner.offer(slice(hello, 0, 1500), now), Verdict::Hold);
        // Too late: the rest is judged alone, and it is no DTLS record.
        EXPECT_EQ(joiner.offer(slice(hello, 1500, hello.size()), now + std::chrono::seconds(10)), Verdict::Pass);
    }
    {
        DtlsRecordJoiner joiner;
        EXPECT_EQ(joiner.offer(slice(hello, 0, 1500), now), Verdict::Hold);
        // A new cut flight replaces one whose rest never came.
        EXPECT_EQ(joiner.offer(slice(hello, 0, 1500), now), Verdict::Hold);
        // The second head replaced the first, so the join is 1713 bytes, not 1500 + 1713.
        EXPECT_EQ(joiner.offer(slice(hello, 1500, hello.size()), now), Verdict::Joined);
        EXPECT_EQ(joiner.joined().size(), hello.size());
    }
    {
        DtlsRecordJoiner joiner;
        // A header that promises 64 KB is never held past the bound.
        Bytes huge = record(0xFFFF, 1);
        // The header promises 0xFFFF + 13 = 65548 bytes; the held bytes grow by 1500 per datagram.
        EXPECT_EQ(joiner.offer(slice(huge, 0, 1500), now), Verdict::Hold);
        // The loop stops while the held bytes plus one more datagram would still be under
        // kMaxHeld, so each of these is held.
        for (size_t offset = 1500; offset + 1500 < DtlsRecordJoiner::kMaxHeld; offset += 1500) {
            EXPECT_EQ(joiner.offer(slice(huge, offset, offset + 1500), now), Verdict::Hold);
        }
        // This datagram would bring the held bytes to kMaxHeld or beyond, and it passes on its own
        // instead of being held.
        EXPECT_EQ(joiner.offer(Bytes(1500, 7), now), Verdict::Pass);
    }
}

TEST(DtlsCertificate, EcdsaP256WithMatchingFingerprint) {
    const std::string& pem = ecdsa_certificate_pem();
    ASSERT_FALSE(pem.empty());
    EXPECT_EQ(&pem, &ecdsa_certificate_pem());  // made once
    // Both reads share one BIO, and the certificate read consumes its block first. The PEM text
    // must therefore place the certificate before the private key, or the key read finds nothing
    // left.
    const std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                        BIO_free);
    const std::unique_ptr<X509, decltype(&X509_free)> owned_cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr),
                                                                 X509_free);
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> owned_key(
        PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    X509* cert = owned_cert.get();
    EVP_PKEY* key = owned_key.get();
    ASSERT_NE(cert, nullptr);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_base_id(key), EVP_PKEY_EC);
    // A result of 1 means the private key matches the certificate's public key.
    EXPECT_EQ(X509_check_private_key(cert, key), 1);
    // notBefore lies in the past and notAfter in the future, so the certificate is valid now.
    EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(cert)), 0);
    EXPECT_GT(X509_cmp_current_time(X509_get0_notAfter(cert)), 0);
    const std::string& fingerprint = ecdsa_certificate_fingerprint();
    EXPECT_EQ(fingerprint.rfind("sha-256 ", 0), 0u);
    // The expected length is the 8-character prefix plus 32 bytes as two hex digits each with one
    // separator between bytes: 8 + 95 = 103.
    EXPECT_EQ(fingerprint.size(), 8u + 32 * 3 - 1);
}

}  // namespace
}  // namespace ov::whip
