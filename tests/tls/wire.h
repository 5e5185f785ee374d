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

}  // namespace wire
