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

// The record keys of one TLS 1.3 traffic secret.
Protection tls13Keys(const Suite& suite, crypto::Bytes secret);
// One side's record keys from a TLS 1.0-1.2 master secret; provider gives
// the CBC records' explicit IVs.
Protection tls12Keys(crypto::Provider& provider, std::uint16_t version, const Suite& suite, crypto::Bytes master,
                     crypto::Bytes clientRandom, crypto::Bytes serverRandom, bool server);

}  // namespace platform::tls
