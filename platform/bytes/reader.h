#pragma once
// A bounded byte reader: a view with a cursor. Every read either succeeds and
// advances, or fails and leaves the cursor where it was; nothing reads past
// the end. DER and TLS messages are parsed through it; the HTTP head, being
// text, is scanned as a string_view by httpd's HeadReader.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace platform::bytes {

using Bytes = std::span<const std::uint8_t>;

class Reader {
public:
    Reader() = default;
    explicit Reader(Bytes data) : data_(data) {}
    Reader(const void* p, std::size_t n) : data_(static_cast<const std::uint8_t*>(p), n) {}

    std::size_t size() const { return data_.size() - pos_; }
    bool empty() const { return pos_ == data_.size(); }
    // What is left to read.
    Bytes rest() const { return data_.subspan(pos_); }
    std::size_t position() const { return pos_; }

    std::optional<std::uint8_t> peekU8() const {
        if (empty()) return std::nullopt;
        return data_[pos_];
    }
    bool readU8(std::uint8_t& out) { return readUint(1, out); }
    bool readU16(std::uint16_t& out) { return readUint(2, out); }
    bool readU24(std::uint32_t& out) { return readUint(3, out); }
    bool readU32(std::uint32_t& out) { return readUint(4, out); }
    bool readU64(std::uint64_t& out) { return readUint(8, out); }

    bool readBytes(std::size_t n, Bytes& out) {
        if (n > size()) return false;
        out = data_.subspan(pos_, n);
        pos_ += n;
        return true;
    }
    // A child reader over the next n bytes.
    bool readReader(std::size_t n, Reader& out) {
        Bytes b;
        if (!readBytes(n, b)) return false;
        out = Reader(b);
        return true;
    }
    bool skip(std::size_t n) {
        Bytes b;
        return readBytes(n, b);
    }
    // Length-prefixed blocks: the child covers exactly the block.
    bool readU8Prefixed(Reader& out) { return readPrefixed(1, out); }
    bool readU16Prefixed(Reader& out) { return readPrefixed(2, out); }
    bool readU24Prefixed(Reader& out) { return readPrefixed(3, out); }

private:
    template <class T>
    bool readUint(int n, T& out) {
        if (static_cast<std::size_t>(n) > size()) return false;
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 8) | data_[pos_ + i];
        pos_ += n;
        out = static_cast<T>(v);
        return true;
    }
    bool readPrefixed(int n, Reader& out) {
        std::size_t save = pos_;
        std::uint64_t len = 0;
        if (!readUint(n, len) || !readReader(len, out)) {
            pos_ = save;
            return false;
        }
        return true;
    }

    Bytes data_;
    std::size_t pos_ = 0;
};

inline Bytes asBytes(std::string_view s) {
    return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace platform::bytes
