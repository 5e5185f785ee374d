#pragma once
// A byte writer, the counterpart of Reader: big-endian integers, raw bytes,
// and length-prefixed blocks whose prefix is reserved when the block opens
// and patched when it closes, so nested lengths are never counted by hand.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace platform::bytes {

class Writer {
public:
    // Writes into its own buffer.
    Writer() : out_(&own_) {}
    // Appends to a buffer owned elsewhere.
    explicit Writer(std::vector<std::uint8_t>& out) : out_(&out) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void u8(std::uint8_t v) { out_->push_back(v); }
    void u16(std::uint16_t v) { uint(v, 2); }
    void u24(std::uint32_t v) { uint(v, 3); }
    void u32(std::uint32_t v) { uint(v, 4); }
    void u64(std::uint64_t v) { uint(v, 8); }
    void bytes(std::span<const std::uint8_t> v) { out_->insert(out_->end(), v.begin(), v.end()); }
    void text(std::string_view v) { out_->insert(out_->end(), v.begin(), v.end()); }

    // A length-prefixed block, open until the object is destroyed or closed.
    // Blocks nest; an inner one must close before its parent does.
    class [[nodiscard]] Block {
    public:
        Block(const Block&) = delete;
        Block& operator=(const Block&) = delete;
        ~Block() { close(); }
        void close() {
            if (!w_) return;
            std::size_t n = w_->out_->size() - at_ - width_;
            if (width_ < sizeof n && n >> (8 * width_) != 0) w_->overflow_ = true;
            for (std::size_t i = 0; i < width_; ++i)
                (*w_->out_)[at_ + i] = static_cast<std::uint8_t>(n >> (8 * (width_ - 1 - i)));
            w_ = nullptr;
        }

    private:
        friend class Writer;
        Block(Writer& w, std::size_t width) : w_(&w), at_(w.out_->size()), width_(width) {
            w.out_->resize(at_ + width);
        }
        Writer* w_;
        std::size_t at_, width_;
    };
    Block u8Block() { return Block(*this, 1); }
    Block u16Block() { return Block(*this, 2); }
    Block u24Block() { return Block(*this, 3); }

    std::size_t size() const { return out_->size(); }
    const std::vector<std::uint8_t>& data() const { return *out_; }
    // The own buffer, moved out.
    std::vector<std::uint8_t> take() { return std::move(*out_); }
    // False once a block outgrew its prefix; its length was then cut to the
    // prefix's width, so a caller that cannot bound its input checks this.
    bool ok() const { return !overflow_; }

private:
    void uint(std::uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) out_->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }

    std::vector<std::uint8_t> own_;
    std::vector<std::uint8_t>* out_;
    bool overflow_ = false;
};

}  // namespace platform::bytes
