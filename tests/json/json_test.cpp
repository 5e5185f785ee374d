/*
 * Tests the push JSON reader and the JSON writer. read feeds an input to PushReader in chosen
 * pieces, calls finish if the reader still needs more, and packs the outcome: Recorder's events as
 * a compact string, the offset where the first value ended, and the error text. The reader tests
 * compare outcomes for whole, split and byte-by-byte feeding, so cutting the input must never
 * change events, errors or the end offset. The writer tests check string escaping and time
 * formatting against exact text.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock/clock.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

using namespace platform::json;
using platform::bytes::asBytes;

namespace {

// Writes every event as text: {, }, [, ], k<key>, s<string>, #, T, F, N.
struct Recorder : Events {
    std::string out;
    // Asks for the whole text of every string, so keys and values arrive complete.
    Capture stringStart(bool) override { return Capture::Full; }
    void key(std::string& t, bool) override { out += "k<" + std::string(t) + ">"; }
    void string(std::string& t, bool) override { out += "s<" + std::string(t) + ">"; }
    // Indexes by the enumerator's integer value: 0 gives '#', 1 'T', 2 'F', 3 'N'.
    void scalar(Scalar k) override { out += "#TFN"[static_cast<int>(k)]; }
    void beginObject() override { out += '{'; }
    void endObject() override { out += '}'; }
    void beginArray() override { out += '['; }
    void endArray() override { out += ']'; }
};

// The defaulted == compares all three fields, so split runs must match in events, offset and
// error.
struct Outcome {
    std::string events;  // "FAIL" when the reader failed
    std::size_t used = 0;
    std::string error;  // the reader's reason when it failed
    bool operator==(const Outcome&) const = default;
};

// Feeds input in the given pieces, then ends the body.
Outcome read(const std::string& input, const std::vector<std::size_t>& cuts) {
    Recorder r;
    PushReader reader(r);
    std::size_t pos = 0, used = 0;
    auto status = Status::NeedMore;
    // Feeds the bytes from pos up to end; a cut equal to pos feeds an empty piece.
    auto piece = [&](std::size_t end) {
        // Once the reader is done or has failed, no further bytes are fed, so text after the value
        // is never seen.
        if (status != Status::NeedMore) return;
        status = reader.feed(asBytes(std::string_view(input).substr(pos, end - pos)));
        // The end offset is the start of the last piece fed plus what the reader says it consumed
        // from that piece.
        used = pos + reader.consumed();
        pos = end;
    };
    for (std::size_t c : cuts) piece(c);
    piece(input.size());
    // A value such as "12" only ends at end of input, so finish decides it.
    if (status == Status::NeedMore) status = reader.finish();
    // A failure reports an offset of 0 along with the reader's reason.
    if (status != Status::Done) return {"FAIL", 0, reader.error()};
    return {r.out, used, {}};
}

}  // namespace

// Every input read whole, then split in two at every byte, then byte by
// byte: the same events and the same end of the value each time.
TEST(JsonReader, ValuesAndEverySplit) {
    struct Case {
        std::string in;
        std::string events;  // "FAIL" when it must not read
    } cases[] = {
        {"null", "N"},
        {" \t\r\n true ", "T"},
        {"false", "F"},
        {"0", "#"},
        {"-12.5e+3", "#"},
        {"1E9", "#"},
        {"[1,-0,0.0,2e-2]", "[####]"},
        {R"({"a":{"b":[]},"c":"d"})", "{k<a>{k<b>[]}k<c>s<d>}"},
        {"{} trailing garbage \xff", "{}"},
        {"[] []", "[]"},
        {R"("\"\\\/\b\f\n\r\t")", "s<\"\\/\b\f\n\r\t>"},
        {R"("\u0041\u00e9\u20ac\ud83d\ude00")", "s<A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80>"},
        {R"("\u0000")", std::string("s<\0>", 4)},
        // Unpaired surrogate escapes become U+FFFD; the next unit stands alone.
        {R"("\ud800")", "s<\xef\xbf\xbd>"},
        {R"("\udc00x")", "s<\xef\xbf\xbdx>"},
        {R"("\ud800\u0041")", "s<\xef\xbf\xbd" "A>"},
        {R"("\ud800\ud83d\ude00")", "s<\xef\xbf\xbd\xf0\x9f\x98\x80>"},
        {R"("\ud800\n")", "s<\xef\xbf\xbd\n>"},
        // Each byte outside valid UTF-8 becomes U+FFFD.
        {"\"\xff\"", "s<\xef\xbf\xbd>"},
        {"\"\xe2\x82" "a\"", "s<\xef\xbf\xbd\xef\xbf\xbd" "a>"},
        {"\"\xe2\x82\"", "s<\xef\xbf\xbd\xef\xbf\xbd>"},
        {"\"\xed\xa0\x80\"", "s<\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd>"},
        {"\"\xc0\xaf\"", "s<\xef\xbf\xbd\xef\xbf\xbd>"},
        {"\"\xf0\x9f\x98\x80\xf4\x90\x80\x80\"", "s<\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd>"},
        {"\"\xe2\x82\\n\"", "s<\xef\xbf\xbd\xef\xbf\xbd\n>"},
        {"\"\x7f\"", "s<\x7f>"},
        // Plain runs around escapes, multi-byte sequences and lone surrogates.
        {"\"ab\xc3\xa9" "cd\\nef\\u0041\"", "s<ab\xc3\xa9" "cd\nefA>"},
        {R"("\ud800x")", "s<\xef\xbf\xbdx>"},
        {"\"\\ud800\xc3\xa9\"", "s<\xef\xbf\xbd\xc3\xa9>"},
        {R"([true,false,null,"x",{},[""],-0.5E-7])", "[TFNs<x>{}[s<>]#]"},
        // Not JSON.
        {"", "FAIL"},
        {"   ", "FAIL"},
        {"\xef\xbb\xbf{}", "FAIL"},
        {"{", "FAIL"},
        {"[1,]", "FAIL"},
        {"{\"a\":1,}", "FAIL"},
        {"{\"a\" 1}", "FAIL"},
        {"{1:2}", "FAIL"},
        {"[1 2]", "FAIL"},
        {"01", "#"},  // the value is 0; what follows is not read
        {"[01]", "FAIL"},
        {"-", "FAIL"},
        {"1.", "FAIL"},
        {"1e", "FAIL"},
        {".5", "FAIL"},
        {"+1", "FAIL"},
        {"tru", "FAIL"},
        {"nul1", "FAIL"},
        {"\"abc", "FAIL"},
        {"\"a\x01\"", "FAIL"},
        {"\"a\tb\"", "FAIL"},
        {R"("\x")", "FAIL"},
        {R"("\u12g4")", "FAIL"},
        {"[}", "FAIL"},
        {"{]", "FAIL"},
        {"'a'", "FAIL"},
    };
    for (const auto& c : cases) {
        const Outcome whole = read(c.in, {});
        EXPECT_EQ(whole.events, c.events) << c.in;
        // Cuts run from 0 to the size itself, so empty first and empty last pieces are both tried.
        for (std::size_t cut = 0; cut <= c.in.size(); ++cut)
            ASSERT_EQ(read(c.in, {cut}), whole) << c.in << " cut at " << cut;
        std::vector<std::size_t> bytes;
        // Cuts 1 to size-1 plus the final piece give one byte per feed; empty input has no cuts.
        for (std::size_t k = 1; k < c.in.size(); ++k) bytes.push_back(k);
        ASSERT_EQ(read(c.in, bytes), whole) << c.in << " byte by byte";
    }
}

// Each refusal names what was wrong, wherever the body is cut.
TEST(JsonReader, ErrorTextsAtEverySplit) {
    const std::pair<std::string, std::string> cases[] = {
        {"[1,}", "invalid character looking for a value"},
        {"{\"a\":1,]", "invalid character looking for an object key"},
        {"{\"a\"]", "invalid character after object key"},
        {"[1}", "invalid character after a value"},
        {"\"a\x01\"", "invalid control character in string"},
        {"\"\xe2\x82\x01\"", "invalid control character in string"},
        {"\"\\ud800\x01\"", "invalid control character in string"},
        {R"("\x")", "invalid escape in string"},
        {R"("\ud800\x")", "invalid escape in string"},
        {R"("\u12g4")", "invalid \\u escape in string"},
        {"-a", "invalid character in number"},
        {"[1.e]", "invalid character in number"},
        {"nul1", "invalid character in literal"},
        {"", "unexpected end of JSON input"},
        {"[1", "unexpected end of JSON input"},
        {"1e", "unexpected end of JSON input"},
        {"\"\\u12", "unexpected end of JSON input"},
    };
    // Each error text must match the whole-input run at every single cut.
    for (const auto& [in, why] : cases) {
        const Outcome whole = read(in, {});
        EXPECT_EQ(whole.error, why) << in;
        for (std::size_t cut = 0; cut <= in.size(); ++cut)
            ASSERT_EQ(read(in, {cut}), whole) << in << " cut at " << cut;
    }
    // One bracket more than maxDepth fails on depth before the end of input is reached.
    EXPECT_EQ(read(std::string(maxDepth + 1, '['), {}).error, "exceeded max depth");
}

TEST(JsonReader, StopsAtTheEndOfTheFirstValue) {
    // Offsets: the object is 9 bytes, "  null" is 6, and "12" ends at the space (2); "x" in quotes
    // ends at 3, before the next string.
    EXPECT_EQ(read("{\"a\":[1]}   {", {}).used, 9u);
    EXPECT_EQ(read("  null,", {}).used, 6u);
    EXPECT_EQ(read("12 ", {}).used, 2u);
    EXPECT_EQ(read("\"x\"\"y\"", {}).used, 3u);
}

TEST(JsonReader, DepthLimit) {
    for (std::size_t depth : {maxDepth, maxDepth + 1}) {
        const std::string in = std::string(depth, '[') + std::string(depth, ']');
        // Cut at a third, so the limit is crossed in the middle of a piece.
        const Outcome o = read(in, {in.size() / 3});
        if (depth <= maxDepth)
            EXPECT_NE(o.events, "FAIL");
        else
            EXPECT_EQ(o.events, "FAIL");
    }
    // Far deeper than the limit: refused early, without using the C++ stack.
    const std::string deep(1 << 20, '{');
    // A 1 MiB run of '{' must still fail.
    EXPECT_EQ(read(deep, {}).events, "FAIL");
}

TEST(JsonReader, ShortCaptureCutsLongStrings) {
    struct Short : Recorder {
        std::vector<std::pair<std::string, bool>> keys;
        // Keys are kept short and values are skipped.
        Capture stringStart(bool isKey) override { return isKey ? Capture::Short : Capture::Skip; }
        void key(std::string& t, bool complete) override { keys.emplace_back(std::string(t), complete); }
    } r;
    PushReader reader(r);
    const std::string longKey(100000, 'p');
    const std::string in = "{\"ports\":\"" + std::string(100000, 'x') + "\",\"" + longKey + "\":1}";
    // One feed returns Done without finish because the closing brace ends the value.
    EXPECT_EQ(reader.feed(asBytes(in)), Status::Done);
    ASSERT_EQ(r.keys.size(), 2u);
    EXPECT_EQ(r.keys[0], std::make_pair(std::string("ports"), true));
    EXPECT_FALSE(r.keys[1].second);
    // The long key arrives marked incomplete, cut to at most shortCapture bytes.
    EXPECT_LE(r.keys[1].first.size(), shortCapture);
    EXPECT_EQ(r.out, "{s<>#}");  // skipped strings keep nothing
}

TEST(JsonWriter, StringEscapes) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"\"\\", R"("\"\\")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string("\x00\x08\x0c\x1f", 4), R"("\u0000\u0008\u000c\u001f")"},
        {"<a&b>", R"("\u003ca\u0026b\u003e")"},
        {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
        {"\xff" "a\xc3", R"("\ufffda\ufffd")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\x7f\xc3\xa9\xf0\x9f\x98\x80/", "\"\x7f\xc3\xa9\xf0\x9f\x98\x80/\""},
    };
    for (const auto& c : cases) {
        std::string out;
        appendString(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

TEST(JsonWriter, Times) {
    using namespace platform::clock;
    std::string out;
    // 08:00 UTC with 120000000 ns gives ".12" with trailing zeros dropped; the offset of -7 h
    // shows it as 01:00 with -07:00.
    Time t = fromUnix(unixFromCivil(2024, 3, 1, 8, 0, 0), 120000000);
    t.offsetSeconds = -7 * 3600;
    t.utc = false;
    ASSERT_TRUE(appendTime(out, t));
    // The zero Time prints as year 1 in UTC.
    ASSERT_TRUE(appendTime(out, Time{}));
    EXPECT_EQ(out, R"("2024-03-01T01:00:00.12-07:00""0001-01-01T00:00:00Z")");
    // Year 10000 falls outside four digits and fails.
    auto tooLate = appendTime(out, fromUnix(unixFromCivil(10000, 1, 1, 0, 0, 0)));
    ASSERT_FALSE(tooLate);
    EXPECT_EQ(tooLate.error().message, "json: time value year outside of range [0,9999]");
    // A failed append leaves out as it was.
    EXPECT_EQ(out, R"("2024-03-01T01:00:00.12-07:00""0001-01-01T00:00:00Z")");
}
