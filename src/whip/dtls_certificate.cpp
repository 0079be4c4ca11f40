/*
 * Makes one ECDSA P-256 key with a self-signed certificate, and derives its SDP fingerprint, each
 * at most once per process. ecdsa_certificate_pem builds the PEM on its first call.
 * ecdsa_certificate_fingerprint parses that PEM back and hashes the certificate, so either
 * accessor may be called first. Every OpenSSL failure gives an empty string, and since each result
 * is cached behind its once_flag, an empty result stays empty for the process's life.
 */
#include "whip/dtls_certificate.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>

namespace ov::whip {
namespace {

// A deleter that passes the pointer to the OpenSSL free function given as the template argument,
// so each unique_ptr below releases its object on every early return.
template <auto Free>
struct Freer {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO_free>>;

constexpr long kValiditySeconds = 365L * 24 * 3600;

std::string make_pem() {
    const KeyPtr key(EVP_EC_gen("P-256"));
    const CertPtr cert(X509_new());
    if (!key || !cert) return {};
    // Eight random bytes are packed big-endian into a long; clearing the top bit keeps the value
    // non-negative.
    unsigned char serial[8];
    if (RAND_bytes(serial, sizeof serial) != 1) return {};
    serial[0] &= 0x7F;  // a positive serial number
    long serial_value = 0;
    for (const unsigned char byte : serial) serial_value = (serial_value << 8) | byte;
    X509_NAME* name = X509_get_subject_name(cert.get());
    // Version value 2 means X.509 v3. Validity runs from one day before now to 365 days after. The
    // issuer is set to the subject name and the certificate is signed with its own key, which
    // makes it self-signed.
    if (X509_set_version(cert.get(), 2) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial_value) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds) == nullptr ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("orvane-video"), -1,
                                   -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1 ||
        X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
        return {};
    }
    const BioPtr out(BIO_new(BIO_s_mem()));
    // The buffer holds the certificate first, then the private key without encryption;
    // fingerprint_of reads only the first certificate.
    if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return {};
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    // data points into the BIO's buffer, so it is copied into the string before out is freed.
    return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

std::string fingerprint_of(const std::string& pem) {
    if (pem.empty()) return {};
    const BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    const CertPtr cert(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!cert || X509_digest(cert.get(), EVP_sha256(), digest, &length) != 1) return {};
    std::string text = "sha-256 ";
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Each digest byte becomes two uppercase hex digits, joined by colons: bytes 0xAB and 0x0C
    // give "AB:0C". A SHA-256 digest gives 32 pairs.
    for (unsigned int i = 0; i < length; ++i) {
        if (i > 0) text += ':';
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0F];
    }
    return text;
}

}  // namespace

const std::string& ecdsa_certificate_fingerprint() {
    static std::once_flag made;
    static std::string fingerprint;
    // Calls the PEM accessor, which runs its own call_once, so the certificate is made at most
    // once whichever accessor comes first.
    std::call_once(made, [] { fingerprint = fingerprint_of(ecdsa_certificate_pem()); });
    return fingerprint;
}

const std::string& ecdsa_certificate_pem() {
    static std::once_flag made;
    static std::string pem;
    std::call_once(made, [] { pem = make_pem(); });
    return pem;
}

}  // namespace ov::whip
