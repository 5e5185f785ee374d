/*
 * Frames TLS bytes big-endian for tests: handshake puts a type and a 24-bit length before a body,
 * record puts a type, a version and a 16-bit length before one, and recordTypes walks a run of
 * records by their 5-byte headers.
 */
#pragma once
// Byte-string builders for TLS messages in tests.
#include <cstdint>
#include <vector>

namespace wire {

using Buf = std::vector<std::uint8_t>;

inline void u16(Buf& b, unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
inline void u24(Buf& b, unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v >> 16));
    u16(b, v);
}
inline void append(Buf& b, const Buf& v) { b.insert(b.end(), v.begin(), v.end()); }
inline Buf handshake(std::uint8_t type, const Buf& body) {
    Buf m{type};
    u24(m, static_cast<unsigned>(body.size()));
    append(m, body);
    return m;
}
inline Buf record(std::uint8_t type, const Buf& body, unsigned version = 0x0303) {
    Buf r{type};
    u16(r, version);
    u16(r, static_cast<unsigned>(body.size()));
    append(r, body);
    return r;
}
// The content types of a run of records.
inline std::vector<std::uint8_t> recordTypes(const Buf& bytes) {
    std::vector<std::uint8_t> types;
    for (std::size_t at = 0; at + 5 <= bytes.size();) {
        types.push_back(bytes[at]);
        // Moves past the header plus the length held in bytes 3 and 4; a last record that is cut
        // short still has its type listed.
        at += 5 + (bytes[at + 3] << 8 | bytes[at + 4]);
    }
    return types;
}

}  // namespace wire
