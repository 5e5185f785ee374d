#pragma once
// OpenSSL public keys for the handshake's signature checks and RSA key
// transport, built from a parsed certificate's key components, so that no
// call goes through OpenSSL's decoder machinery (d2i_*), which serialises
// threads on internal locks. Only the crypto adapter uses it.
#include <memory>

#include "platform/error.h"
#include "platform/x509/certificate.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace platform::tls::crypto {

struct PKeyFree {
    void operator()(evp_pkey_st* k) const;
};
using PKey = std::unique_ptr<evp_pkey_st, PKeyFree>;

// An EVP_PKEY for an RSA, DSA, ECDSA or Ed25519 key record. Fails, as a
// refusal with the parser's "x509: " texts, for no key and for components
// OpenSSL does not take: to a caller the key is the certificate's.
Result<PKey> makePublicKey(const x509::PublicKey& key);

}  // namespace platform::tls::crypto
