#pragma once

// The DTLS certificate our WebRTC transports present: an ECDSA P-256 key and
// a self-signed certificate, made once per process.
//
// GStreamer 1.22 makes RSA certificates for itself. Peers that allow only
// ECDSA cipher suites in DTLS 1.2 (aiortc, among others) then find no shared
// cipher when we are the DTLS server. Every WebRTC peer accepts ECDSA P-256;
// browsers use it themselves.

#include <string>

namespace ov::whip {

// Certificate and private key in PEM, as GStreamer's DTLS elements take them;
// empty when OpenSSL could not make them (the elements then keep their own).
const std::string& ecdsa_certificate_pem();

// Its SDP fingerprint, "sha-256 AB:CD:..."; empty when there is no certificate.
const std::string& ecdsa_certificate_fingerprint();

}  // namespace ov::whip
