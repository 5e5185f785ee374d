#pragma once
// Framing of a reply: status line, header order, length or chunking, and
// the keep-alive decision.
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace httpd {

// Bodies up to this size, complete when the chain ends, get a length.
inline constexpr std::size_t bufferBeforeChunking = 2048;

// Reply header fields in byte order of their names; looked up by view.
using HeaderMap = std::map<std::string, std::string, std::less<>>;

struct ReplyState {
    int status = 200;
    int recordedStatus = 200;  // what the access log shows
    HeaderMap headers;  // set by the layer or the handler
    std::string pending;  // buffered body
    bool committed = false;
    bool headerSent = false;
    bool chunking = false;
    bool http10 = false;
    bool head = false;
    bool forceCloseHeader = false;  // unread body too large: "Connection: close"
    bool closeAfter = false;        // decided when the header is composed
};

std::string_view reasonPhrase(int code);
// The content type of a body as its first bytes suggest (WHATWG MIME
// sniffing, text and binary only).
std::string_view sniffContentType(std::string_view body);

// Status line and header fields up to the blank line. body is the whole
// body when handlerDone, else the first piece. Sets reply.chunking and
// reply.closeAfter.
std::string composeHeader(ReplyState& reply, bool handlerDone, bool closeAfter, bool wants10KeepAlive,
                          std::string_view date, std::string_view body);
// The piece as it goes on the wire: a chunk, raw bytes, or nothing for HEAD.
void appendBodyPiece(std::string& out, const ReplyState& reply, std::string_view piece);

}  // namespace httpd
