/*
 * Builds the bytes of an HTTP/1.x reply. composeHeader writes the status line, the handler's
 * fields in map order and Date, then picks between a Content-Length, chunking or closing after the
 * body, adds a sniffed Content-Type and the Connection field, and stores chunking and closeAfter
 * in the ReplyState. appendBodyPiece frames each later body piece by those flags, so composeHeader
 * must run before any piece is appended.
 */
#include "platform/httpd/reply.h"

#include <fmt/format.h>

namespace httpd {

// Only the listed codes have a phrase; any other code gives an empty view, which composeHeader
// turns into a generic status line.
std::string_view reasonPhrase(int code) {
    switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return {};
    }
}

// substr clamps, so only the first 512 bytes are looked at, a shorter body is scanned whole, and
// an empty body counts as text.
std::string_view sniffContentType(std::string_view body) {
    std::string_view head = body.substr(0, 512);
    // Tab, LF, FF, CR and ESC (0x09, 0x0a, 0x0c, 0x0d, 0x1b) fall outside these ranges, so text
    // with them stays text.
    for (unsigned char c : head) {
        // Binary data bytes (WHATWG MIME Sniffing 7.1)
        if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f))
            return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}

std::string composeHeader(ReplyState& r, bool handlerDone, bool closeAfter, bool wants10KeepAlive,
                          std::string_view date, std::string_view body) {
    std::string out;
    out.reserve(256);
    out += r.http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    std::string_view phrase = reasonPhrase(r.status);
    if (phrase.empty()) {
        // For a code with no phrase, e.g. 599, this gives "599 status code 599"; {:03d} pads a
        // short code, 42 giving "042 status code 42".
        out += fmt::format("{:03d} status code {}\r\n", r.status, r.status);
    } else {
        out += fmt::format_int(r.status).c_str();
        out += ' ';
        out += phrase;
        out += "\r\n";
    }
    // Fields go out in the map's byte order of names; Date always follows them.
    for (const auto& [k, v] : r.headers) {
        out += k;
        out += ": ";
        out += v;
        out += "\r\n";
    }
    out += "Date: ";
    out += date;
    out += "\r\n";

    // An exact-name lookup, so it finds the field only in the spelling it was stored under.
    bool hasCL = r.headers.contains("Content-Length");
    // A length is added only when the whole body is known; e.g. a finished 11-byte body gets
    // "Content-Length: 11". An empty HEAD reply gets none.
    if (handlerDone && !hasCL && (!r.head || !body.empty())) {
        out += "Content-Length: ";
        out += fmt::format_int(body.size()).c_str();
        out += "\r\n";
        hasCL = true;
    }
    // With no length, HTTP/1.0 cannot chunk, so the end of the body is marked by closing the
    // connection; HTTP/1.1 chunks instead.
    if (!r.head && !hasCL) {
        if (r.http10) closeAfter = true;
        else r.chunking = true;
    }
    if (!body.empty() && !r.headers.contains("Content-Type") && !r.headers.contains("Content-Encoding") &&
        !r.headers.contains("Transfer-Encoding")) {
        out += "Content-Type: ";
        out += sniffContentType(body);
        out += "\r\n";
    }
    // HTTP/1.0 closes by default, so closing there needs no field; keep-alive is offered to an
    // HTTP/1.0 client that asked only when the length is known.
    if (r.forceCloseHeader) {
        out += "Connection: close\r\n";
        closeAfter = true;
    } else if (closeAfter) {
        if (!r.http10) out += "Connection: close\r\n";
    } else if (wants10KeepAlive && hasCL && !r.headers.contains("Connection")) {
        out += "Connection: keep-alive\r\n";
    }
    if (r.chunking) out += "Transfer-Encoding: chunked\r\n";
    out += "\r\n";
    r.closeAfter = closeAfter;
    return out;
}

// HEAD sends no body; an empty piece is skipped because a zero-size chunk would end a chunked
// body. A 26-byte piece goes out as "1a\r\n", the bytes, "\r\n".
void appendBodyPiece(std::string& out, const ReplyState& r, std::string_view piece) {
    if (r.head || piece.empty()) return;
    if (r.chunking) {
        out += fmt::format("{:x}\r\n", piece.size());
        out += piece;
        out += "\r\n";
    } else {
        out += piece;
    }
}

}  // namespace httpd
