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

    // One whole record (header included) carrying plain under type.
    crypto::Buffer seal(std::uint8_t type, crypto::Bytes plain);
    // The plaintext of one record's body; type becomes the TLS 1.3 inner
    // type. Nothing when the record does not authenticate.
    std::optional<crypto::Buffer> open(std::uint8_t& type, std::uint16_t recVersion, crypto::Bytes body);

private:
    crypto::Buffer nonce() const;
};

}  // namespace platform::tls
