#pragma once
// The request head reader: request line and header fields of one HTTP/1.x
// request, checked under the server's rules. Synchronous and I/O free, so
// it can be fed any split of the input and fuzzed with plain bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace httpd {

// Request line and header fields together may take this many bytes
// (1 MiB plus 4 KiB of slack) before the head must be complete.
inline constexpr std::size_t maxHeadBytes = 1048576 + 4096;

struct Request {
    std::string method;
    std::string target;  // as received
    int major = 1, minor = 1;
    // Header fields in the order received, names in canonical form
    // ("Content-Type"); Host and Transfer-Encoding are taken out.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string host;     // Host field, or the authority of an absolute target
    std::string path;     // percent-decoded
    std::string rawQuery; // after "?", as received
    bool hasQuery = false;  // the target held a "?"
    std::string scheme, authority;  // of an absolute-form target
    std::int64_t contentLength = 0;  // -1 when chunked
    bool chunked = false;
    bool expectContinue = false;
    bool wantsClose = false;      // the reply must end the connection
    bool wantsKeepAlive = false;  // an HTTP/1.0 request asked to keep it open
    bool h2Preface = false;       // "PRI * HTTP/2.0"
    // An Expect field other than 100-continue: the server answers 417
    // (RFC 9110 10.1.1) instead of serving the request.
    bool expectationFailed = false;

    bool atLeast11() const { return major > 1 || (major == 1 && minor >= 1); }
    // First value of a field, by canonical name.
    const std::string* header(std::string_view canonicalName) const;
};

// The statuses of the canned replies, which a refusal's code holds.
enum CannedStatus : std::uint16_t {
    BadRequest = 400,
    HeadTooLarge = 431,
    CodingNotImplemented = 501,  // a transfer coding other than chunked alone
};

// A head read whole: the request and how many bytes of the input it took.
struct Head {
    Request request;
    std::size_t consumed = 0;  // empty lines before it included
};

// Reads one head as its bytes arrive: each call gets all the bytes received
// so far, from the head's start. Empty lines before the request line are
// skipped and belong to the head: they count toward maxHeadBytes and
// `consumed`. Skipping and the search for the blank line that ends the
// head resume where the last call stopped, so reading a head costs time
// linear in its size however it is cut. One reader per head.
//
// A head the server refuses is an error of kind Refusal: its code is the
// status of the canned reply, its message the reason that reply names
// (empty when it names none). cannedReply builds the reply's bytes.
class HeadReader {
public:
    // nullopt while no blank line has ended the head yet (and the limit
    // is not reached).
    platform::Result<std::optional<Head>> read(std::string_view data);

private:
    void skipEmptyLines(std::string_view data);

    std::size_t skipped_ = 0;   // empty lines before the request line
    std::size_t scanFrom_ = 0;  // from the request line: no line feed before this can start the blank line
};

// Reads one head from the start of data, in one piece.
platform::Result<std::optional<Head>> parseHead(std::string_view data);

// The exact bytes of a canned reply (no Date, no Content-Length) for a
// head the reader refused.
std::string cannedReply(const platform::Error& refusal);

// "content-type" -> "Content-Type"; names holding non-token bytes stay as
// they are.
std::string canonicalHeaderName(std::string_view name);
bool isToken(std::string_view s);
// Percent-decoding of a path; nullopt on a malformed escape.
std::optional<std::string> unescapePath(std::string_view s);
// Whether the comma-separated list holds token (letter case aside).
bool hasToken(std::string_view list, std::string_view token);

}  // namespace httpd
