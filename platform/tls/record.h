#pragma once
// Record protection for one direction: plaintext records before keys exist,
// then TLS 1.3 AEAD, TLS 1.2 AEAD (GCM with an explicit nonce, ChaCha20
// without), or MAC-then-encrypt CBC with HMAC-SHA1.
#include <cstdint>
#include <optional>

#include "platform/tls/crypto.h"

namespace platform::tls {

struct Protection {
    bool on = false;
    bool tls13 = false;
    std::uint16_t version = 0;
    crypto::Cipher cipher = crypto::Cipher::AES128GCM;
    bool cbc = false;
    crypto::Buffer key, iv, macKey;
    std::uint64_t seq = 0;
    // The explicit IVs of CBC records from TLS 1.1 on come from here.
    crypto::Provider* provider = nullptr;

    // Whole records (headers included) carrying plain under type: one, or
    // as many as it takes to hold 2^14 bytes at most in each.
    crypto::Buffer seal(std::uint8_t type, crypto::Bytes plain);
    // The plaintext of one record's body; type becomes the TLS 1.3 inner
    // type, invalid (0) when the plaintext is all padding. Nothing when the
    // record does not authenticate.
    std::optional<crypto::Buffer> open(std::uint8_t& type, std::uint16_t recVersion, crypto::Bytes body);

private:
    crypto::Buffer sealRecord(std::uint8_t type, crypto::Bytes plain);
    crypto::Buffer nonce() const;
};

}  // namespace platform::tls
