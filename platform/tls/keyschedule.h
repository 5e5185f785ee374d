#pragma once
// Key derivation: the TLS 1.3 HKDF schedule and the TLS 1.0-1.2 PRF, and the
// record keys each gives.
#include <cstdint>
#include <string_view>

#include "platform/tls/crypto.h"
#include "platform/tls/record.h"
#include "platform/tls/suites.h"

namespace platform::tls {

crypto::Buffer hkdfExtract(crypto::Hash h, crypto::Bytes salt, crypto::Bytes ikm);
crypto::Buffer hkdfExpand(crypto::Hash h, crypto::Bytes prk, crypto::Bytes info, std::size_t len);
crypto::Buffer expandLabel(crypto::Hash h, crypto::Bytes secret, std::string_view label, crypto::Bytes context,
                           std::size_t len);
// RFC 5246 section 5; RFC 2246 section 5 for TLS 1.0 and 1.1.
crypto::Buffer prf(std::uint16_t version, crypto::Hash h, crypto::Bytes secret, std::string_view label,
                   crypto::Bytes seed, std::size_t len);

// RFC 8446 section 7.1 without a PSK: the handshake secret from the shared
// key, then the master secret after it.
crypto::Buffer tls13HandshakeSecret(crypto::Hash h, crypto::Bytes shared);
crypto::Buffer tls13MasterSecret(crypto::Hash h, crypto::Bytes handshakeSecret);
// A Finished's verify_data under one side's handshake traffic secret
// (section 4.4.4).
crypto::Buffer tls13VerifyData(crypto::Hash h, crypto::Bytes trafficSecret, crypto::Bytes transcriptHash);

// RFC 5246 section 8.1: the master secret from the premaster secret.
crypto::Buffer tls12MasterSecret(std::uint16_t version, const Suite& suite, crypto::Bytes preMaster,
                                 crypto::Bytes clientRandom, crypto::Bytes serverRandom);
// A Finished's verify_data over the transcript so far; label is "client
// finished" or "server finished" (section 7.4.9; MD5 and SHA-1 before 1.2).
crypto::Buffer tls12VerifyData(std::uint16_t version, const Suite& suite, crypto::Bytes master,
                               std::string_view label, crypto::Bytes transcript);

// The record keys of one TLS 1.3 traffic secret.
Protection tls13Keys(const Suite& suite, crypto::Bytes secret);
// One side's record keys from a TLS 1.0-1.2 master secret; provider gives
// the CBC records' explicit IVs.
Protection tls12Keys(crypto::Provider& provider, std::uint16_t version, const Suite& suite, crypto::Bytes master,
                     crypto::Bytes clientRandom, crypto::Bytes serverRandom, bool server);

}  // namespace platform::tls
