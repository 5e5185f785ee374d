#pragma once
// A scripted TLS server for the client engine, driven by a short byte string
// so that a fuzzer reaches the whole handshake from small inputs: every byte
// picks one choice, and a missing byte picks the first. With no mutations the
// script completes the handshake; mutations then change the plaintext of the
// server's messages before they are framed and protected, and the server
// hashes and keys on what it actually sent.
//
// Input layout, one byte each unless said:
//   0  version: TLS 1.3, 1.2, 1.1, 1.0, or raw (value % 5); raw feeds the
//      rest of the input as it stands, in pieces of byte 1 % 64 + 1
//   1  cipher suite, among those offered that the version allows, taken in
//      the order of their numbers
//   2  group: x25519, secp256r1, secp384r1, secp521r1; in TLS 1.3 any but
//      x25519 is asked for with a HelloRetryRequest
//   3  leaf: 0 one that fits the suite, else rsa, p256, p384, ed25519, dsa
//   4  certificates after the leaf (% 4), from fixture (value / 4 % 5) on
//   5  signature scheme: 0 one that fits the leaf, else a table entry
//   6-7 options (Option bits, big-endian)
//   8  record framing of each flight (value % 5: own records, one record,
//      cut in two, one byte, or fixed size, whose records take value / 5 + 1
//      bytes each; tests/support/framing.h cuts them)
//   9  read size: 0 a flight at a time, else that many bytes per feed
//   then mutations, 5 bytes each: message index (% 16), offset (2 bytes),
//   operation (% 4: xor, set, cut, insert), value
#include <cstdint>
#include <string>
#include <vector>

#include "platform/tls/crypto.h"
#include "platform/tls/engine.h"

namespace fuzztls {

enum class Version : std::uint8_t { Tls13, Tls12, Tls11, Tls10, Raw };

enum Option : std::uint16_t {
    HelloRetry = 1 << 0,          // TLS 1.3: ask again even for x25519 (cookie only)
    Cookie = 1 << 1,              // TLS 1.3: a cookie in the HelloRetryRequest
    CertificateStatus = 1 << 2,   // below 1.3: a stapled OCSP response
    CertificateRequest = 1 << 3,  // ask for a client certificate
    HelloRequests = 1 << 4,       // below 1.3: in both flights
    WarningAlerts = 1 << 5,       // before ServerHello; in 1.3 also after a HelloRetryRequest
                                  // (which ends the handshake), below 1.3 in both flights
    ChangeCipherSpecs = 1 << 6,   // TLS 1.3: after HelloRetryRequest and ServerHello
    NoRenegotiationInfo = 1 << 7, // below 1.3: leave the extension out
    SupportedVersions = 1 << 8,   // below 1.3: name the version in the extension too
    BadSignature = 1 << 9,        // the ServerKeyExchange or CertificateVerify signature
    EndEarly = 1 << 10,           // close before the last flight
    CutShort = 1 << 11,           // close one byte before the end of the last flight
    SessionId = 1 << 12,          // below 1.3: a session id in ServerHello
    MoreExtensions = 1 << 13,     // extensions the client does not read
    RequestContext = 1 << 14,     // TLS 1.3: a certificate_request_context
    LongCookie = 1 << 15,         // TLS 1.3: a cookie too long for the second ClientHello
};

enum class Op : std::uint8_t { Xor, Set, Cut, Insert };

struct Mutation {
    std::uint8_t message = 0;
    std::uint16_t offset = 0;
    Op op = Op::Xor;
    std::uint8_t value = 0;
};

struct Script {
    Version version = Version::Tls13;
    std::uint8_t suite = 0, group = 0, leaf = 0, extra = 0, scheme = 0;
    std::uint16_t options = 0;
    std::uint8_t framing = 0, readSize = 0;
    std::vector<Mutation> mutations{};
    std::vector<std::uint8_t> raw{};  // Version::Raw: byte 1 and the rest
};

Script decode(platform::tls::crypto::Bytes input);
// The suite byte that picks suite id for version v.
std::uint8_t suiteChoice(Version v, std::uint16_t id);
std::vector<std::uint8_t> encode(const Script& s);

struct Result {
    platform::tls::Status status = platform::tls::Status::NeedMore;
    std::string error;
    std::uint16_t version = 0, suite = 0;
    std::size_t chain = 0;
};

// Runs the client engine against the script's server to its end.
Result run(platform::tls::crypto::Bytes input);

}  // namespace fuzztls
