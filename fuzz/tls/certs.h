#pragma once
// The certificates the scripted server presents, made once with the openssl
// CLI (certs/make.sh) and compiled in from certs/*.der.
#include <cstddef>
#include <cstdint>
#include <span>

namespace fuzztls {

enum class Fixture : std::uint8_t { Rsa, P256, P384, Ed25519, Dsa };
inline constexpr std::size_t kFixtures = 5;

std::span<const std::uint8_t> fixtureCertificate(Fixture f);

}  // namespace fuzztls
