/*
 * Decodes chunked framing incrementally. Each call to next runs a state machine from Size through
 * Body and BodyEnd back to Size, or on a zero size through Trailer to Finished, consuming as much
 * of in as it can. It returns at the first body slice, so used covers any framing before that
 * slice plus the slice itself. The caller drops used bytes and passes the rest, with new bytes
 * appended, on the next call. remaining_ carries a chunk's unread size across calls.
 */
#include "platform/httpd/chunked.h"

#include "platform/bytes/hex.h"

namespace httpd {
namespace {

// One line without its line feed (and carriage return), or npos.
std::size_t lineEnd(std::string_view in) { return in.find('\n'); }

}  // namespace

ChunkedDecoder::Status ChunkedDecoder::next(std::string_view in, std::size_t& used,
                                            std::string_view& data) {
    used = 0;
    for (;;) {
        std::string_view rest = in.substr(used);
        switch (state_) {
        case Finished: return End;
        case Size: {
            std::size_t nl = lineEnd(rest);
            // With no line feed yet, more than maxLine held bytes can never become a valid size
            // line.
            if (nl == std::string_view::npos) return rest.size() > maxLine ? Error : NeedMore;
            if (nl > maxLine) return Error;
            std::string_view line = rest.substr(0, nl);
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (std::size_t semi = line.find(';'); semi != std::string_view::npos) line = line.substr(0, semi);
            while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
            // More than 16 hex digits could overflow 64 bits; for example "1A" gives 26.
            if (line.empty() || line.size() > 16) return Error;
            std::uint64_t n = 0;
            for (char c : line) {
                const int d = platform::bytes::hexDigit(static_cast<unsigned char>(c));
                if (d < 0) return Error;
                n = n * 16 + static_cast<std::uint64_t>(d);
            }
            // used advances only once the whole line has parsed, so after NeedMore the partial
            // line is offered again on the next call.
            used += nl + 1;
            remaining_ = n;
            state_ = n == 0 ? Trailer : Body;
            break;
        }
        case Body: {
            if (rest.empty()) return NeedMore;
            // Example: with remaining_ at 10 and 4 bytes at hand, this yields 4 bytes, leaves 6
            // and stays in Body.
            std::size_t n = rest.size() < remaining_ ? rest.size() : static_cast<std::size_t>(remaining_);
            data = rest.substr(0, n);
            used += n;
            remaining_ -= n;
            if (remaining_ == 0) state_ = BodyEnd;
            return Data;
        }
        case BodyEnd:
            if (rest.size() < 2) return NeedMore;
            // Unlike size lines, which accept a bare line feed, chunk data must end in a full
            // CRLF.
            if (rest[0] != '\r' || rest[1] != '\n') return Error;
            used += 2;
            state_ = Size;
            break;
        case Trailer: {
            std::size_t nl = lineEnd(rest);
            if (nl == std::string_view::npos) return rest.size() > maxLine ? Error : NeedMore;
            if (nl > maxLine) return Error;
            std::string_view line = rest.substr(0, nl);
            // Trailer lines are skipped unchecked; only the empty line matters.
            used += nl + 1;
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (line.empty()) {
                state_ = Finished;
                return End;
            }
            break;
        }
        }
    }
}

}  // namespace httpd
