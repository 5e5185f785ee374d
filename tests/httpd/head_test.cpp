#include <gtest/gtest.h>

#include <string>

#include "platform/httpd/chunked.h"
#include "platform/httpd/head.h"

using namespace httpd;

namespace {

// n bytes of empty lines, CR LF ones, with a bare LF first when n is odd.
std::string emptyLines(std::size_t n) {
    std::string out(n % 2, '\n');
    while (out.size() < n) out += "\r\n";
    return out;
}

struct HeadCase {
    const char* name;
    std::string head;
    Refusal refusal;
    const char* reason;
};

TEST(HeadReader, RefusalsFollowTheServerRules) {
    const HeadCase cases[] = {
        {"plain", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", Refusal::None, ""},
        {"bare line feeds", "GET / HTTP/1.1\nHost: a\n\n", Refusal::None, ""},
        {"http10 needs no host", "GET / HTTP/1.0\r\n\r\n", Refusal::None, ""},
        {"missing host", "GET / HTTP/1.1\r\n\r\n", Refusal::BadRequest, "missing required Host header"},
        {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", Refusal::BadRequest, "too many Host headers"},
        {"bad host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", Refusal::BadRequest, "malformed Host header"},
        {"bad name", "GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n", Refusal::BadRequest, "invalid header name"},
        {"control in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x01b\r\n\r\n", Refusal::BadRequest, "invalid header value"},
        {"tab in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\tb\r\n\r\n", Refusal::None, ""},
        {"major 2", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", Refusal::BadRequest, "unsupported protocol version"},
        {"major 3", "GET / HTTP/3.1\r\nHost: a\r\n\r\n", Refusal::BadRequest, "unsupported protocol version"},
        {"h2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", Refusal::None, ""},
        {"minor 9", "GET / HTTP/1.9\r\nHost: a\r\n\r\n", Refusal::None, ""},
        {"bad version", "GET / HTTP/1.x\r\nHost: a\r\n\r\n", Refusal::BadRequest, ""},
        {"long version", "GET / HTTP/1.10\r\nHost: a\r\n\r\n", Refusal::BadRequest, ""},
        {"no target", "GET HTTP/1.1\r\nHost: a\r\n\r\n", Refusal::BadRequest, ""},
        {"bad method", "G(T / HTTP/1.1\r\nHost: a\r\n\r\n", Refusal::BadRequest, ""},
        {"empty lines first", "\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", Refusal::None, ""},
        {"bare line feeds first", "\n\r\n\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", Refusal::None, ""},
        {"skipped, then checked", "\r\nGET / HTTP/1.1\r\n\r\n", Refusal::BadRequest, "missing required Host header"},
        {"lone carriage return first", "\rGET / HTTP/1.1\r\nHost: a\r\n\r\n", Refusal::BadRequest, ""},
        {"only empty lines, to the limit", emptyLines(maxHeadBytes), Refusal::TooLarge, ""},
        {"bad escape", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", Refusal::BadRequest, ""},
        {"relative target", "GET abc HTTP/1.1\r\nHost: a\r\n\r\n", Refusal::BadRequest, ""},
        {"no colon", "GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", Refusal::BadRequest, ""},
        {"fold first", "GET / HTTP/1.1\r\n x: y\r\nHost: a\r\n\r\n", Refusal::BadRequest, ""},
        {"te gzip", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", Refusal::NotImplementedTE, ""},
        {"te list", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", Refusal::NotImplementedTE, ""},
        {"te twice", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         Refusal::NotImplementedTE, ""},
        {"te ignored on 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", Refusal::None, ""},
        {"bad length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1x\r\n\r\n", Refusal::BadRequest, ""},
        {"negative length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", Refusal::BadRequest, ""},
        {"empty length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: \r\n\r\n", Refusal::BadRequest, ""},
        {"two lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
         Refusal::BadRequest, ""},
        {"same lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n", Refusal::None, ""},
        {"expect other", "POST / HTTP/1.1\r\nHost: a\r\nExpect: nope\r\n\r\n", Refusal::ExpectationFailed, ""},
        {"expect continue", "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\n\r\n", Refusal::None, ""},
    };
    for (const auto& c : cases) {
        HeadResult r = parseHead(c.head);
        ASSERT_NE(r.kind, HeadResult::NeedMore) << c.name;
        EXPECT_EQ(r.refusal, c.refusal) << c.name;
        EXPECT_EQ(r.reason, c.reason) << c.name;
    }
}

TEST(HeadReader, FieldsAndFraming) {
    HeadResult r = parseHead(
        "POST http://h.example:8/check%2Dcertificates?a=%41&b HTTP/1.1\r\nhost: other\r\n"
        "content-TYPE:  text/plain \r\nX-Fold: a\r\n  b\r\nTransfer-Encoding: Chunked\r\nContent-Length: 5\r\n"
        "Connection: keep-alive, Close\r\n\r\nrest");
    ASSERT_EQ(r.kind, HeadResult::Complete);
    const Request& q = r.request;
    EXPECT_EQ(r.consumed, std::string_view(
        "POST http://h.example:8/check%2Dcertificates?a=%41&b HTTP/1.1\r\nhost: other\r\n"
        "content-TYPE:  text/plain \r\nX-Fold: a\r\n  b\r\nTransfer-Encoding: Chunked\r\nContent-Length: 5\r\n"
        "Connection: keep-alive, Close\r\n\r\n").size());
    EXPECT_EQ(q.path, "/check-certificates");
    EXPECT_EQ(q.rawQuery, "a=%41&b");
    EXPECT_EQ(q.host, "h.example:8");  // an absolute target overrides Host
    EXPECT_TRUE(q.chunked);
    EXPECT_EQ(q.contentLength, -1);
    EXPECT_EQ(q.header("Content-Length"), nullptr);  // dropped under chunking
    ASSERT_NE(q.header("Content-Type"), nullptr);
    EXPECT_EQ(*q.header("Content-Type"), "text/plain");
    EXPECT_EQ(*q.header("X-Fold"), "a b");
    EXPECT_TRUE(q.wantsClose);

    HeadResult ten = parseHead("GET /x? HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_TRUE(ten.request.hasQuery);
    EXPECT_TRUE(ten.request.rawQuery.empty());
    EXPECT_FALSE(ten.request.wantsClose);
    EXPECT_TRUE(ten.request.wantsKeepAlive);
    EXPECT_TRUE(parseHead("GET / HTTP/1.0\r\n\r\n").request.wantsClose);
    // HTTP/1.0 with Transfer-Encoding: framed by the length alone, never kept open.
    for (const char* coding : {"chunked", "gzip"}) {
        HeadResult te = parseHead(std::string("POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: ") + coding +
                                  "\r\nContent-Length: 5\r\n\r\n");
        ASSERT_EQ(te.kind, HeadResult::Complete) << coding;
        EXPECT_FALSE(te.request.chunked);
        EXPECT_EQ(te.request.contentLength, 5);
        EXPECT_TRUE(te.request.wantsClose) << coding;
        EXPECT_FALSE(te.request.wantsKeepAlive) << coding;
    }
    EXPECT_EQ(parseHead("GET / HTTP/1.1\r\nHost: a\r\n\r\n").request.contentLength, 0);

    // HTTP/1.1, chunked and a length: framed by chunked, and nothing after
    // it may be read as the next request.
    HeadResult both = parseHead("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n");
    EXPECT_TRUE(both.request.chunked);
    EXPECT_TRUE(both.request.wantsClose);
    EXPECT_FALSE(parseHead("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n").request.wantsClose);

    // Skipped empty lines belong to the head's bytes.
    const std::string lead = "\r\n\n\r\n", get = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
    HeadResult skipped = parseHead(lead + get + "GET / HTTP/1.1\r\n");
    ASSERT_EQ(skipped.kind, HeadResult::Complete);
    EXPECT_EQ(skipped.consumed, lead.size() + get.size());
    EXPECT_EQ(skipped.request.method, "GET");
    EXPECT_EQ(skipped.request.path, "/x");
}

// Every split of a head: no prefix is complete before the blank line, and
// the full head reads the same whatever came before, whether each prefix
// is read afresh or one reader resumes on the growing bytes.
TEST(HeadReader, EverySplitReadsTheSame) {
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
    auto same = [](const HeadResult& r, const HeadResult& whole) {
        return r.kind == whole.kind && r.refusal == whole.refusal && r.reason == whole.reason &&
               r.consumed == whole.consumed && r.request.headers == whole.request.headers;
    };
    for (const std::string& h : heads) {
        HeadResult whole = parseHead(h);
        ASSERT_NE(whole.kind, HeadResult::NeedMore) << h;
        std::size_t end = 0;
        while (parseHead(std::string_view(h).substr(0, end)).kind == HeadResult::NeedMore) ++end;
        HeadReader growing;
        for (std::size_t k = 0; k <= h.size(); ++k) {
            std::string_view prefix = std::string_view(h).substr(0, k);
            HeadResult afresh = parseHead(prefix);
            if (k < end) EXPECT_EQ(afresh.kind, HeadResult::NeedMore) << k;
            else EXPECT_TRUE(same(afresh, whole)) << h << " at " << k;
            // One byte more per call on one reader.
            if (k <= end) EXPECT_TRUE(same(growing.read(prefix), k < end ? HeadResult{} : whole)) << h << " at " << k;
            // Two pieces, cut at k.
            HeadReader cut;
            if (k < end) EXPECT_EQ(cut.read(prefix).kind, HeadResult::NeedMore);
            EXPECT_TRUE(same(cut.read(h), whole)) << h << " cut at " << k;
        }
    }
}

TEST(HeadReader, SizeLimit) {
    std::string start = "GET / HTTP/1.1\r\nHost: a\r\nX: ";
    std::string fits = start + std::string(maxHeadBytes - start.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(fits.size(), maxHeadBytes);
    EXPECT_EQ(parseHead(fits).kind, HeadResult::Complete);
    std::string over = start + std::string(maxHeadBytes - start.size() - 3, 'a') + "\r\n\r\n";
    EXPECT_EQ(parseHead(over).refusal, Refusal::TooLarge);
    EXPECT_EQ(parseHead(std::string(maxHeadBytes, 'a')).refusal, Refusal::TooLarge);
    EXPECT_EQ(parseHead(std::string(maxHeadBytes - 1, 'a')).kind, HeadResult::NeedMore);

    // Empty lines before the request line count toward the limit.
    const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    HeadResult atLimit = parseHead(emptyLines(maxHeadBytes - get.size()) + get);
    ASSERT_EQ(atLimit.kind, HeadResult::Complete);
    EXPECT_EQ(atLimit.consumed, maxHeadBytes);
    EXPECT_EQ(parseHead(emptyLines(maxHeadBytes - get.size() + 1) + get).refusal, Refusal::TooLarge);
    // Nothing but empty lines, one byte per read on one reader: waits for
    // more up to the limit, then refuses.
    const std::string lines = emptyLines(maxHeadBytes);
    HeadReader reader;
    std::size_t k = 1;
    for (; k < maxHeadBytes; ++k)
        if (reader.read(std::string_view(lines).substr(0, k)).kind != HeadResult::NeedMore) break;
    EXPECT_EQ(k, maxHeadBytes);
    EXPECT_EQ(reader.read(lines).refusal, Refusal::TooLarge);
}

TEST(HeadReader, CannedReplies) {
    EXPECT_EQ(cannedReply(Refusal::BadRequest, "missing required Host header"),
              "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n400 Bad Request: missing required Host header");
    EXPECT_EQ(cannedReply(Refusal::TooLarge, ""),
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n431 Request Header Fields Too Large");
    EXPECT_EQ(cannedReply(Refusal::NotImplementedTE, ""),
              "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\nUnsupported transfer encoding");
}

std::string decodeAll(std::string_view wire, std::size_t step, ChunkedDecoder::Status& last) {
    ChunkedDecoder d;
    std::string buffered, out;
    std::size_t fed = 0;
    for (;;) {
        std::size_t used = 0;
        std::string_view data;
        last = d.next(buffered, used, data);
        if (last == ChunkedDecoder::Data) out.append(data);
        buffered.erase(0, used);
        if (last == ChunkedDecoder::End || last == ChunkedDecoder::Error) return out;
        if (last == ChunkedDecoder::NeedMore) {
            if (fed >= wire.size()) return out;
            buffered.append(wire.substr(fed, step));
            fed += step;
        }
    }
}

TEST(ChunkedBody, DecodesAtEverySplitSize) {
    const std::string wire = "2\r\n{\"\r\na;ext=1\r\nports\":{}}\r\n0\r\nTrailer: x\r\n\r\n";
    for (std::size_t step = 1; step <= wire.size(); ++step) {
        ChunkedDecoder::Status st;
        EXPECT_EQ(decodeAll(wire, step, st), "{\"ports\":{}}") << step;
        EXPECT_EQ(st, ChunkedDecoder::End) << step;
    }
}

TEST(ChunkedBody, Malformed) {
    for (std::string bad : {std::string("x\r\n"), std::string("2\r\nabXY"), std::string("11111111111111111\r\n"), std::string(5000, '1')}) {
        ChunkedDecoder::Status st;
        decodeAll(bad, bad.size(), st);
        EXPECT_EQ(st, ChunkedDecoder::Error) << bad.substr(0, 20);
    }
}

}  // namespace
