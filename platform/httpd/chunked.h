#pragma once
// Decoder of the chunked transfer coding (RFC 9112 7.1), fed whatever
// bytes have arrived; it hands out body data as views into its input.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace httpd {

class ChunkedDecoder {
public:
    enum Status { NeedMore, Data, End, Error };

    // Reads from in; used tells how many bytes of in were consumed. On Data,
    // data views the decoded bytes (within in).
    Status next(std::string_view in, std::size_t& used, std::string_view& data);
    bool done() const { return state_ == Finished; }

private:
    static constexpr std::size_t maxLine = 4096;
    enum State { Size, Body, BodyEnd, Trailer, Finished } state_ = Size;
    std::uint64_t remaining_ = 0;
};

}  // namespace httpd
