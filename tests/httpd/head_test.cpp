/*
 * Tests the HTTP request head reader: parseHead on whole inputs, HeadReader fed growing input, the
 * size limit maxHeadBytes, the text of refusal replies, and chunked body decoding. A HeadRead is
 * either an error holding a refusal's status code and reason, or a success whose inner value is
 * empty while more bytes are needed and holds the parsed Head once the blank line is reached. The
 * helpers complete, refusedWith and waits take a read apart for the assertions, and the httpwire
 * helpers compare two reads and decode chunked bodies in pieces. Tests check that framing,
 * connection handling and the byte count a head consumes do not depend on how the input is split.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/httpd/chunked.h"
#include "platform/httpd/head.h"
#include "tests/support/http_wire.h"

using namespace httpd;
using httpwire::HeadRead;

namespace {

// n bytes of empty lines, CR LF ones, with a bare LF first when n is odd.
std::string emptyLines(std::size_t n) {
    // n % 2 gives one bare LF for odd n, then CR LF pairs fill it to exactly n bytes, e.g. n = 5
    // gives LF, CR LF, CR LF.
    std::string out(n % 2, '\n');
    while (out.size() < n) out += "\r\n";
    return out;
}

// The status a case expects; 0: the head is accepted.
constexpr std::uint16_t accepted = 0;

// One head with the status it must get; reason is the exact message expected, empty for refusals
// that carry none.
struct HeadCase {
    const char* name;
    std::string head;
    std::uint16_t status;
    const char* reason;
};

TEST(HeadReader, RefusalsFollowTheServerRules) {
    // Refusals and acceptances from the request line, headers, Host, version, Transfer-Encoding,
    // Content-Length and Expect; the h2 preface is accepted even though other major version 2
    // heads are refused, and Expect is matched without regard to case.
    const HeadCase cases[] = {
        {"plain", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", accepted, ""},
        {"bare line feeds", "GET / HTTP/1.1\nHost: a\n\n", accepted, ""},
        {"http10 needs no host", "GET / HTTP/1.0\r\n\r\n", accepted, ""},
        {"missing host", "GET / HTTP/1.1\r\n\r\n", BadRequest, "missing required Host header"},
        {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", BadRequest, "too many Host headers"},
        {"bad host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", BadRequest, "malformed Host header"},
        {"bad name", "GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n", BadRequest, "invalid header name"},
        {"control in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x01b\r\n\r\n", BadRequest, "invalid header value"},
        {"tab in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\tb\r\n\r\n", accepted, ""},
        {"major 2", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", BadRequest, "unsupported protocol version"},
        {"major 3", "GET / HTTP/3.1\r\nHost: a\r\n\r\n", BadRequest, "unsupported protocol version"},
        {"h2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", accepted, ""},
        {"minor 9", "GET / HTTP/1.9\r\nHost: a\r\n\r\n", accepted, ""},
        {"bad version", "GET / HTTP/1.x\r\nHost: a\r\n\r\n", BadRequest, ""},
        {"long version", "GET / HTTP/1.10\r\nHost: a\r\n\r\n", BadRequest, ""},
        {"no target", "GET HTTP/1.1\r\nHost: a\r\n\r\n", BadRequest, ""},
        {"bad method", "G(T / HTTP/1.1\r\nHost: a\r\n\r\n", BadRequest, ""},
        {"empty lines first", "\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", accepted, ""},
        {"bare line feeds first", "\n\r\n\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", accepted, ""},
        {"skipped, then checked", "\r\nGET / HTTP/1.1\r\n\r\n", BadRequest, "missing required Host header"},
        {"lone carriage return first", "\rGET / HTTP/1.1\r\nHost: a\r\n\r\n", BadRequest, ""},
        {"only empty lines, to the limit", emptyLines(maxHeadBytes), HeadTooLarge, ""},
        {"bad escape", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", BadRequest, ""},
        {"relative target", "GET abc HTTP/1.1\r\nHost: a\r\n\r\n", BadRequest, ""},
        {"no colon", "GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", BadRequest, ""},
        {"fold first", "GET / HTTP/1.1\r\n x: y\r\nHost: a\r\n\r\n", BadRequest, ""},
        {"te gzip", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", CodingNotImplemented, ""},
        {"te list", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", CodingNotImplemented, ""},
        {"te twice", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         CodingNotImplemented, ""},
        {"te ignored on 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", accepted, ""},
        {"bad length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1x\r\n\r\n", BadRequest, ""},
        {"negative length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", BadRequest, ""},
        {"empty length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: \r\n\r\n", BadRequest, ""},
        {"two lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
         BadRequest, ""},
        {"same lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n", accepted, ""},
        {"expect other", "POST / HTTP/1.1\r\nHost: a\r\nExpect: nope\r\n\r\n", accepted, ""},
        {"expect continue", "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\n\r\n", accepted, ""},
    };
    // An accepted head must be complete, not waiting for more; a refused one must be a Refusal
    // with the expected status and exact message.
    for (const auto& c : cases) {
        HeadRead r = parseHead(c.head);
        if (c.status == accepted) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().code << " " << r.error().message;
            EXPECT_TRUE(*r) << c.name;
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, platform::ErrorKind::Refusal) << c.name;
        EXPECT_EQ(r.error().code, c.status) << c.name;
        EXPECT_EQ(r.error().message, c.reason) << c.name;
    }
    // An expectation other than 100-continue is read whole and answered 417
    // by the connection.
    for (const char* expect : {"nope", "100-continue, x", "  "}) {
        HeadRead r = parseHead(std::string("POST / HTTP/1.1\r\nHost: a\r\nExpect: ") + expect + "\r\n\r\n");
        ASSERT_TRUE(r && *r) << expect;
        EXPECT_EQ((*r)->request.expectationFailed, std::string_view(expect) == "nope") << expect;
    }
}

// The head of a read that must be complete.
const Head& complete(const HeadRead& r) {
    // On failure a static empty Head is returned, so callers can keep reading fields without
    // dereferencing a failed read.
    static const Head none;
    EXPECT_TRUE(r && *r) << (r ? "waits for more" : r.error().message);
    return r && *r ? **r : none;
}

// The status of a read that must be refused.
std::uint16_t refusedWith(const HeadRead& r) {
    EXPECT_FALSE(r);
    // Gives accepted (0) when the read did not fail, which can never match a refusal status.
    return r ? accepted : r.error().code;
}

// True only for a successful read that still waits for the blank line.
bool waits(const HeadRead& r) { return r && !*r; }

TEST(HeadReader, FieldsAndFraming) {
    // Features in one head: an absolute target with an escaped path and a raw query, Host in lower
    // case, a padded value, a folded value, chunked in mixed case, a Content-Length alongside it,
    // and a Connection list that includes Close.
    const std::string_view head =
        "POST http://h.example:8/check%2Dcertificates?a=%41&b HTTP/1.1\r\nhost: other\r\n"
        "content-TYPE:  text/plain \r\nX-Fold: a\r\n  b\r\nTransfer-Encoding: Chunked\r\nContent-Length: 5\r\n"
        "Connection: keep-alive, Close\r\n\r\n";
    // Bytes after the head are not consumed, so consumed must equal the head's own length.
    HeadRead r = parseHead(std::string(head) + "rest");
    const Head& h = complete(r);
    const Request& q = h.request;
    EXPECT_EQ(h.consumed, head.size());
    // The path is percent-decoded (%2D to '-'), while rawQuery keeps %41 as it came.
    EXPECT_EQ(q.path, "/check-certificates");
    EXPECT_EQ(q.rawQuery, "a=%41&b");
    EXPECT_EQ(q.host, "h.example:8");  // an absolute target overrides Host
    EXPECT_TRUE(q.chunked);
    EXPECT_EQ(q.contentLength, -1);
    EXPECT_EQ(q.header("Content-Length"), nullptr);  // dropped under chunking
    ASSERT_NE(q.header("Content-Type"), nullptr);
    // Lookup ignores the case of header names, and the value loses the spaces around it.
    EXPECT_EQ(*q.header("Content-Type"), "text/plain");
    // The folded line's break and leading spaces become a single space.
    EXPECT_EQ(*q.header("X-Fold"), "a b");
    EXPECT_TRUE(q.wantsClose);

    HeadRead ten = parseHead("GET /x? HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    // A bare '?' sets hasQuery with an empty rawQuery; HTTP/1.0 stays open only when it asks for
    // keep-alive.
    EXPECT_TRUE(complete(ten).request.hasQuery);
    EXPECT_TRUE(complete(ten).request.rawQuery.empty());
    EXPECT_FALSE(complete(ten).request.wantsClose);
    EXPECT_TRUE(complete(ten).request.wantsKeepAlive);
    EXPECT_TRUE(complete(parseHead("GET / HTTP/1.0\r\n\r\n")).request.wantsClose);
    // HTTP/1.0 with Transfer-Encoding: framed by the length alone, never kept open.
    for (const char* coding : {"chunked", "gzip"}) {
        HeadRead te = parseHead(std::string("POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: ") + coding +
                                "\r\nContent-Length: 5\r\n\r\n");
        const Request& t = complete(te).request;
        EXPECT_FALSE(t.chunked) << coding;
        EXPECT_EQ(t.contentLength, 5) << coding;
        EXPECT_TRUE(t.wantsClose) << coding;
        EXPECT_FALSE(t.wantsKeepAlive) << coding;
    }
    // Without Content-Length or chunking an HTTP/1.1 request has a zero-length body.
    EXPECT_EQ(complete(parseHead("GET / HTTP/1.1\r\nHost: a\r\n\r\n")).request.contentLength, 0);

    // HTTP/1.1, chunked and a length: framed by chunked, and nothing after
    // it may be read as the next request.
    HeadRead both = parseHead("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n");
    EXPECT_TRUE(complete(both).request.chunked);
    EXPECT_TRUE(complete(both).request.wantsClose);
    // Chunked with no Content-Length does not force the connection closed.
    EXPECT_FALSE(complete(parseHead("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n")).request.wantsClose);

    // Skipped empty lines belong to the head's bytes.
    const std::string lead = "\r\n\n\r\n", get = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
    // A second request follows the first; consumed covers the empty lines and the first head only.
    HeadRead skipped = parseHead(lead + get + "GET / HTTP/1.1\r\n");
    EXPECT_EQ(complete(skipped).consumed, lead.size() + get.size());
    EXPECT_EQ(complete(skipped).request.method, "GET");
    EXPECT_EQ(complete(skipped).request.path, "/x");
}

// Every split of a head: no prefix is complete before the blank line, and
// the full head reads the same whatever came before, whether each prefix
// is read afresh or one reader resumes on the growing bytes.
TEST(HeadReader, EverySplitReadsTheSame) {
    // Heads that are refused, that use bare LFs, that start with empty lines, and that are
    // followed by body bytes.
    const std::string heads[] = {
        "POST /check-certificates?x=1 HTTP/1.1\r\nHost: localhost:5000\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n{}",
        "GET / HTTP/1.0\nConnection: keep-alive\n\n",
        "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\n\r\n",
        "\r\nGET / HTTP/1.1\r\n\r\n",
        "\nGET / HTTP/1.1\r\n\r\n",
        "\r\n\n\r\n\r\nPOST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nx",
        "\r\n\rGET / HTTP/1.1\r\nHost: a\r\n\r\n",
    };
    // Used as the expected result while a head is incomplete, so a default HeadRead stands for
    // waiting.
    const HeadRead needMore;
    for (const std::string& h : heads) {
        HeadRead whole = parseHead(h);
        ASSERT_FALSE(waits(whole)) << h;
        std::size_t end = 0;
        while (waits(parseHead(std::string_view(h).substr(0, end)))) ++end;
        HeadReader growing;
        for (std::size_t k = 0; k <= h.size(); ++k) {
            std::string_view prefix = std::string_view(h).substr(0, k);
            HeadRead afresh = parseHead(prefix);
            if (k < end) EXPECT_TRUE(waits(afresh)) << k;
            else EXPECT_TRUE(httpwire::sameRead(afresh, whole)) << h << " at " << k;
            // One byte more per call on one reader.
            if (k <= end) {
                // The growing reader is only checked up to end, since after it has given its
                // result it is not fed again.
                EXPECT_TRUE(httpwire::sameRead(growing.read(prefix), k < end ? needMore : whole)) << h << " at " << k;
            }
            // Two pieces, cut at k.
            HeadReader cut;
            if (k < end) {
                EXPECT_TRUE(waits(cut.read(prefix)));
            }
            EXPECT_TRUE(httpwire::sameRead(cut.read(h), whole)) << h << " cut at " << k;
        }
    }
}

TEST(HeadReader, SizeLimit) {
    std::string start = "GET / HTTP/1.1\r\nHost: a\r\nX: ";
    // The head is exactly maxHeadBytes long with its blank line, and is accepted; one more filler
    // byte makes it too large.
    std::string fits = start + std::string(maxHeadBytes - start.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(fits.size(), maxHeadBytes);
    EXPECT_EQ(complete(parseHead(fits)).consumed, maxHeadBytes);
    std::string over = start + std::string(maxHeadBytes - start.size() - 3, 'a') + "\r\n\r\n";
    EXPECT_EQ(refusedWith(parseHead(over)), HeadTooLarge);
    // maxHeadBytes bytes with no blank line are refused, while one byte fewer still waits for
    // more.
    EXPECT_EQ(refusedWith(parseHead(std::string(maxHeadBytes, 'a'))), HeadTooLarge);
    EXPECT_TRUE(waits(parseHead(std::string(maxHeadBytes - 1, 'a'))));

    // Empty lines before the request line count toward the limit.
    const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    // The empty lines fill the head to exactly the limit, which is accepted; one extra byte is
    // refused.
    EXPECT_EQ(complete(parseHead(emptyLines(maxHeadBytes - get.size()) + get)).consumed, maxHeadBytes);
    EXPECT_EQ(refusedWith(parseHead(emptyLines(maxHeadBytes - get.size() + 1) + get)), HeadTooLarge);
    // Nothing but empty lines, one byte per read on one reader: waits for
    // more up to the limit, then refuses.
    const std::string lines = emptyLines(maxHeadBytes);
    HeadReader reader;
    std::size_t k = 1;
    for (; k < maxHeadBytes; ++k)
        if (!waits(reader.read(std::string_view(lines).substr(0, k)))) break;
    EXPECT_EQ(k, maxHeadBytes);
    EXPECT_EQ(refusedWith(reader.read(lines)), HeadTooLarge);
}

TEST(HeadReader, CannedReplies) {
    auto replyTo = [](std::string_view head) {
        HeadRead r = parseHead(head);
        return r ? std::string("accepted") : cannedReply(r.error());
    };
    // A refusal with a reason puts it after the status text in both the status line and the body;
    // without one only the status text appears.
    EXPECT_EQ(replyTo("GET / HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n400 Bad Request: missing required Host header");
    EXPECT_EQ(replyTo("GET / HTTP/1.x\r\nHost: a\r\n\r\n"),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n400 Bad Request");
    EXPECT_EQ(replyTo(std::string(maxHeadBytes, 'a')),
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n431 Request Header Fields Too Large");
    // The 501 reply's body carries its own text rather than the status text.
    EXPECT_EQ(replyTo("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n"),
              "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\nUnsupported transfer encoding");
}

TEST(ChunkedBody, DecodesAtEverySplitSize) {
    // Two chunks, of 2 and 0xa = 10 bytes, the second with an extension, then the last chunk and a
    // trailer field.
    const std::string wire = "2\r\n{\"\r\na;ext=1\r\nports\":{}}\r\n0\r\nTrailer: x\r\n\r\n";
    // Each piece size from 1 byte to the whole wire must decode the same body and end in the End
    // state.
    for (std::size_t step = 1; step <= wire.size(); ++step) {
        auto d = httpwire::decodeChunked(wire, step);
        EXPECT_EQ(d.body, "{\"ports\":{}}") << step;
        EXPECT_EQ(d.last, ChunkedDecoder::End) << step;
    }
}

TEST(ChunkedBody, Malformed) {
    // Malformed: a size that is not hex, chunk data not followed by CR LF, a 17-digit size that
    // exceeds 64 bits, and 5000 size digits with no line end.
    for (std::string bad : {std::string("x\r\n"), std::string("2\r\nabXY"), std::string("11111111111111111\r\n"), std::string(5000, '1')})
        EXPECT_EQ(httpwire::decodeChunked(bad, bad.size()).last, ChunkedDecoder::Error) << bad.substr(0, 20);
}

}  // namespace
