/*
 * Checks reply framing. composeHeader turns a ReplyState and three flags into the status line and
 * header block, and sets r.closeAfter when the connection must close after the reply.
 * appendBodyPiece adds one framed body piece to an output buffer. Both are compared against exact
 * bytes, with the Date value passed in as "D".
 */
#include <gtest/gtest.h>

#include "platform/httpd/reply.h"

using namespace httpd;

namespace {

// One row of the table: handlerDone says the whole body is known when the header is built,
// closeAfter asks for the connection to close, and closes is the value r.closeAfter must hold
// afterwards.
struct FrameCase {
    const char* name;
    int status;
    bool http10, head, handlerDone, closeAfter, keepAlive10;
    HeaderMap headers;
    std::string body;
    std::string expected;  // header block; the Date line is "Date: D"
    bool closes;
};

// Across the rows, handler headers come first, then Date, then Content-Length or
// Transfer-Encoding, then Connection, and a sniffed Content-Type comes last. "sniffed" has 23 body
// bytes and no Content-Type, so it gets text/plain. With an unfinished body, HTTP/1.1 is chunked
// while HTTP/1.0 gets no length and closes. "head" still reports the 18 body bytes. In "own
// length", the handler's Content-Length stands in place of a computed one.
TEST(ReplyFraming, HeaderOrderLengthAndConnection) {
    const std::string big(2049, 'x');
    const FrameCase cases[] = {
        {"json", 200, false, false, true, false, false, {{"Content-Type", "application/json; charset=utf-8"}}, "{}",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nDate: D\r\nContent-Length: 2\r\n\r\n", false},
        {"sniffed", 400, false, false, true, false, false, {}, R"({"status":"BadRequest"})",
         "HTTP/1.1 400 Bad Request\r\nDate: D\r\nContent-Length: 23\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n", false},
        {"empty", 500, false, false, true, false, false, {}, "",
         "HTTP/1.1 500 Internal Server Error\r\nDate: D\r\nContent-Length: 0\r\n\r\n", false},
        {"chunked", 200, false, false, false, false, false, {{"Content-Type", "a/b"}}, big,
         "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nDate: D\r\nTransfer-Encoding: chunked\r\n\r\n", false},
        {"http10 unknown length", 200, true, false, false, false, true, {{"Content-Type", "a/b"}}, big,
         "HTTP/1.0 200 OK\r\nContent-Type: a/b\r\nDate: D\r\n\r\n", true},
        {"http10 keep-alive", 404, true, false, true, false, true, {{"Content-Type", "text/plain"}}, "404 page not found",
         "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\nDate: D\r\nContent-Length: 18\r\nConnection: keep-alive\r\n\r\n",
         false},
        {"head", 404, false, true, true, false, false, {{"Content-Type", "text/plain"}}, "404 page not found",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: D\r\nContent-Length: 18\r\n\r\n", false},
        {"close", 307, false, false, true, true, false, {{"Location", "/check-certificates"}}, "",
         "HTTP/1.1 307 Temporary Redirect\r\nLocation: /check-certificates\r\nDate: D\r\nContent-Length: 0\r\n"
         "Connection: close\r\n\r\n", true},
        {"own length", 200, false, false, true, false, false, {{"Content-Length", "0"}}, "",
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        ReplyState r;
        r.status = c.status;
        r.http10 = c.http10;
        r.head = c.head;
        r.headers = c.headers;
        // The body is passed even when unfinished, so the rows show that its size is only framed
        // as a length when handlerDone is set.
        EXPECT_EQ(composeHeader(r, c.handlerDone, c.closeAfter, c.keepAlive10, "D", c.body), c.expected) << c.name;
        EXPECT_EQ(r.closeAfter, c.closes) << c.name;
    }
}

// With chunking, a piece becomes hex size, CRLF, bytes, CRLF; 2049 is 0x801. Once head is set, a
// piece adds nothing.
TEST(ReplyFraming, OneDataChunk) {
    ReplyState r;
    r.chunking = true;
    std::string out;
    appendBodyPiece(out, r, std::string(2049, 'x'));
    EXPECT_EQ(out, "801\r\n" + std::string(2049, 'x') + "\r\n");
    r.head = true;
    out.clear();
    appendBodyPiece(out, r, "abc");
    EXPECT_EQ(out, "");
}

}  // namespace
