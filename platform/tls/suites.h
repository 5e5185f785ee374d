#pragma once
// The cipher suites this client offers and what each one implies.
#include <cstdint>

#include "platform/tls/crypto.h"

namespace platform::tls {

enum class Kx { TLS13, ECDHE_RSA, ECDHE_ECDSA, RSA };

struct Suite {
    std::uint16_t id;
    Kx kx;
    crypto::Cipher cipher;
    crypto::Hash prf;
    bool cbc;
    bool tls12only;
    // Suites are offered tier by tier; within a tier, ChaCha20 goes first
    // on processors without AES instructions.
    std::uint8_t tier;
};

// nullptr for a suite that is not offered.
const Suite* findSuite(std::uint16_t id);

}  // namespace platform::tls
