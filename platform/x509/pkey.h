#pragma once
// OpenSSL public keys built from a parsed certificate's key components, so
// that no call goes through OpenSSL's decoder machinery (d2i_*), which
// serialises threads on internal locks.
#include <memory>

#include "platform/error.h"
#include "platform/x509/certificate.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace platform::x509 {

struct PKeyFree {
    void operator()(evp_pkey_st* k) const;
};
using PKey = std::unique_ptr<evp_pkey_st, PKeyFree>;

// An EVP_PKEY for an RSA, DSA, ECDSA or Ed25519 key record. Fails, as a
// refusal, for no key and for components OpenSSL does not take.
Result<PKey> makePublicKey(const PublicKey& key);

}  // namespace platform::x509
