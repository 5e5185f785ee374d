/*
 * Tests how a JSON check-certs request body is bound to its ports map, how a response is written
 * as JSON, and how a request is logged as text. The binder takes bytes through feed, which answers
 * NeedMore, Done or Failed, and finish then gives the bound request or nothing. bindBody runs that
 * sequence the way the HTTP layer does. The table test binds each body whole and then once more
 * for every split point, so any result that depends on where the chunks break shows up as a
 * mismatch with the unsplit run.
 */
#include "agent_side/records.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/clock/clock.h"
#include "platform/json/writer.h"

using namespace pagent;
using platform::bytes::asBytes;

namespace {

using Ports = std::map<std::string, CheckCertsRequestHostPort>;

// Binds body fed in two pieces cut at cut (npos: whole), stopping where the
// binder says so, as the HTTP layer does.
std::optional<Ports> bindBody(std::string_view body, std::size_t cut = std::string_view::npos) {
    CheckCertsRequestBinder b;
    Feed f = Feed::NeedMore;
    if (cut != std::string_view::npos) {
        f = b.feed(asBytes(body.substr(0, cut)));
        body.remove_prefix(cut);
    }
    // With no cut, f starts as NeedMore, so the whole body is fed here. After a cut, this is
    // skipped when the first piece already gave Done or Failed, so bytes past the end of the first
    // value never reach the binder.
    if (f == Feed::NeedMore) f = b.feed(asBytes(body));
    // A Failed feed ends the bind before finish is called, so nullopt covers both syntax errors
    // and type errors.
    if (f == Feed::Failed) return std::nullopt;
    auto r = b.finish();
    // finish refuses when no complete value was seen, as with an empty body.
    if (!r) return std::nullopt;
    return r->Ports;
}

}  // namespace

TEST(RecordsBind, Cases) {
    const std::optional<Ports> fails;
    struct Case {
        std::string body;
        // The expected ports map, or nullopt (the shared fails value) when binding must give
        // nothing.
        std::optional<Ports> want;
    } cases[] = {
        {"{}", Ports{}},
        {"null", Ports{}},
        {" \n{\"ports\":null}", Ports{}},
        {R"({"ports":{}})", Ports{}},
        {R"({"ports":{"a":{"host":"127.0.0.1","port":"443"}}})", Ports{{"a", {"127.0.0.1", "443"}}}},
        // Keys fold case, U+017F included; map keys are kept as they are.
        {R"({"PORTS":{"K":{"HoSt":"h","PORT":"1"}}})", Ports{{"K", {"h", "1"}}}},
        {"{\"port\xc5\xbf\":{\"x\":{\"ho\xc5\xbft\":\"h\"}}}", Ports{{"x", {"h", ""}}}},
        {R"({"\u0070orts":{"":{"host":"\u00e9"}}})", Ports{{"", {"\xc3\xa9", ""}}}},
        {R"({"portss":{"a":{}},"port":{"a":{}}})", Ports{}},
        // Unknown members are skipped, whatever they hold.
        {R"({"hosts":[1,{"a":"b"}],"ports":{"a":{"extra":{"ports":5},"port":"9"}},"z":true})",
         Ports{{"a", {"", "9"}}}},
        // Order of members: last host wins, null leaves it, ports merge,
        // a repeated entry key replaces, a later null removes the map.
        {R"({"ports":{"a":{"host":"x","host":"y","port":"1","port":null}}})", Ports{{"a", {"y", "1"}}}},
        {R"({"ports":{"a":{"host":"x"},"b":{"host":"b"}},"Ports":{"a":{"port":"2"},"c":null}})",
         Ports{{"a", {"", "2"}}, {"b", {"b", ""}}, {"c", {}}}},
        {R"({"ports":{"a":{"host":"x"}},"ports":null})", Ports{}},
        {R"({"ports":{"a":{"host":"x"}},"ports":null,"ports":{"b":null}})", Ports{{"b", {}}}},
        // Only the first value counts.
        {R"({"ports":{"a":null}} {"ports":5} garbage)", Ports{{"a", {}}}},
        {"{}\xff", Ports{}},
        // Invalid UTF-8 and lone surrogates in values become U+FFFD.
        {"{\"ports\":{\"a\\ud800\":{\"host\":\"\xff\"}}}", Ports{{"a\xef\xbf\xbd", {"\xef\xbf\xbd", ""}}}},
        // Failures.
        {"", fails},
        {"  \r\n\t", fails},
        {"\xef\xbb\xbf{}", fails},
        {"[]", fails},
        {"\"x\"", fails},
        {"5", fails},
        {"true", fails},
        {"{", fails},
        {R"({"ports":{"a":{"host":"x"})", fails},
        {R"({"ports":[]})", fails},
        {R"({"ports":"a"})", fails},
        {R"({"ports":{"a":"x"}})", fails},
        {R"({"ports":{"a":[]}})", fails},
        {R"({"ports":{"a":{"port":443}}})", fails},
        {R"({"ports":{"a":{"host":true}}})", fails},
        {R"({"ports":{"a":{"host":{}}}})", fails},
        {R"({"ports":5,"x":})", fails},  // malformed after a type error
        {R"({"x":[1,2,]})", fails},      // malformed inside a skipped member
    };
    for (const auto& c : cases) {
        const auto whole = bindBody(c.body);
        EXPECT_EQ(whole, c.want) << c.body;
        // cut runs from 0 to size inclusive, so an empty first piece and an empty second piece are
        // both tried. ASSERT ends the test at the first split whose result differs from the
        // unsplit one.
        for (std::size_t cut = 0; cut <= c.body.size(); ++cut) ASSERT_EQ(bindBody(c.body, cut), whole) << c.body << " @" << cut;
    }
}

TEST(RecordsBind, NestingLimitCountsSkippedMembers) {
    // The top-level object is the first level.
    for (std::size_t inner : {9999, 10000}) {
        const std::string body = "{\"x\":" + std::string(inner, '[') + std::string(inner, ']') + "}";
        // 9999 arrays plus the top-level object make 10000 levels, which still binds. 10000 arrays
        // make 10001 levels, which fails, even though member x is skipped.
        EXPECT_EQ(bindBody(body).has_value(), inner == 9999) << inner;
    }
    // Inside a port entry, the top object, the ports map and entry a already take three levels, so
    // 9997 arrays reach 10000 levels and 9998 go one past.
    const std::string endpoint = R"({"ports":{"a":{"deep":)" + std::string(9997, '[') + std::string(9997, ']') + "}}}";
    EXPECT_TRUE(bindBody(endpoint).has_value());
    const std::string tooDeep = R"({"ports":{"a":{"deep":)" + std::string(9998, '[') + std::string(9998, ']') + "}}}";
    EXPECT_FALSE(bindBody(tooDeep).has_value());
}

// The binder says when the value ended, and type errors wait for its end.
TEST(RecordsBind, FeedProtocol) {
    CheckCertsRequestBinder done;
    EXPECT_EQ(done.feed(asBytes(R"({"ports":)")), Feed::NeedMore);
    EXPECT_EQ(done.feed(asBytes(R"({}} rest)")), Feed::Done);
    // The value ends three bytes into the second chunk, "{}}". consumed counts only those bytes of
    // the last feed, leaving " rest" unread.
    EXPECT_EQ(done.consumed(), 3u);
    EXPECT_TRUE(done.finish().has_value());

    CheckCertsRequestBinder typeError;
    // ports holding 5 is already a type error, yet feed keeps answering NeedMore through the later
    // members. It only reports Failed at the top object's closing brace, so the rest of the value
    // is still checked for syntax.
    EXPECT_EQ(typeError.feed(asBytes(R"({"ports":5,)")), Feed::NeedMore);
    EXPECT_EQ(typeError.feed(asBytes(R"("more":[1,2,3])")), Feed::NeedMore);
    EXPECT_EQ(typeError.feed(asBytes("} x")), Feed::Failed);
    EXPECT_FALSE(typeError.finish().has_value());

    CheckCertsRequestBinder syntax;
    // A syntax error fails in the same feed call that contains it.
    EXPECT_EQ(syntax.feed(asBytes("{]")), Feed::Failed);

    CheckCertsRequestBinder number;
    // A value whose closing brace is the last byte of the chunk gives Done without needing any
    // further input.
    EXPECT_EQ(number.feed(asBytes("{\"ports\":{}}")), Feed::Done);

    CheckCertsRequestBinder empty;
    // finish with nothing fed gives no request, like the empty-body failure case.
    EXPECT_FALSE(empty.finish().has_value());
}

TEST(RecordsJson, ReplyBytes) {
    using namespace platform::clock;
    CheckCertsResponse resp;
    // A default response still writes status, serverTime and ports. The zero time is written as
    // year 0001 in UTC.
    EXPECT_EQ(toJson(resp).value(), R"({"status":"","serverTime":"0001-01-01T00:00:00Z","ports":{}})");

    resp.ServerTime = fromUnix(unixFromCivil(2025, 6, 1, 10, 20, 30), 123400000);
    resp.ServerTime.offsetSeconds = 7200;
    // The offset and the utc flag only change how the instant is written. 10:20:30 UTC with an
    // offset of 7200 prints as 12:20:30+02:00, and 123400000 nanoseconds print as .1234 with the
    // trailing zeros cut.
    resp.ServerTime.utc = false;
    CheckCertsResponseHostPort failed;
    failed.Host = "127.0.0.1";
    failed.Port = "1";
    failed.Status = "ConnectionError";
    failed.ErrorMsg = "TLS connection failed: <refused> & \"gone\"";
    CheckCertsResponseHostPortCertInfo ci;
    ci.CertInfo = "Certificate:\n\tData:\n";
    ci.NotBefore = fromUnix(unixFromCivil(2024, 1, 1, 0, 0, 0));
    ci.NotAfter = fromUnix(unixFromCivil(2034, 1, 1, 0, 0, 0));
    ci.IsCA = true;
    ci.Issuer = "CN=Test CA,O=A\\, Inc.";
    ci.Subject = "CN=\xe2\x80\xa8\xff";
    CheckCertsResponseHostPortCertInfo bad;
    bad.ErrorMsg = "TLS parsing failed: scrivlet: x";
    CheckCertsResponseHostPort ok;
    ok.Certs = {ci, bad};
    resp.Ports["b"] = failed;
    resp.Ports["a"] = ok;
    // Keys are written in byte order, so B comes before a and b whatever the insertion order.
    // Empty strings are left out, so the empty entry writes only its certs array. notBefore,
    // notAfter and isCA always appear in a cert.
    resp.Ports["B"] = {};
    EXPECT_EQ(toJson(resp).value(),
              R"({"status":"","serverTime":"2025-06-01T12:20:30.1234+02:00","ports":{)"
              R"("B":{"certs":[]},)"
              R"("a":{"certs":[{"certInfo":"Certificate:\n\tData:\n","notBefore":"2024-01-01T00:00:00Z",)"
              R"("notAfter":"2034-01-01T00:00:00Z","isCA":true,"issuer":"CN=Test CA,O=A\\, Inc.",)"
              R"("subject":"CN=\u2028\ufffd"},)"
              R"({"errorMsg":"TLS parsing failed: scrivlet: x","notBefore":"0001-01-01T00:00:00Z",)"
              R"("notAfter":"0001-01-01T00:00:00Z","isCA":false}]},)"
              R"("b":{"host":"127.0.0.1","port":"1","status":"ConnectionError",)"
              R"("errorMsg":"TLS connection failed: \u003crefused\u003e \u0026 \"gone\"","certs":[]}}})");

    // A year past 9999 makes the whole conversion fail with the writer's range error instead of
    // writing any text.
    resp.Ports["a"].Certs[0].NotAfter = fromUnix(unixFromCivil(10000, 1, 1, 0, 0, 0));
    auto tooLate = toJson(resp);
    ASSERT_FALSE(tooLate);
    EXPECT_EQ(tooLate.error().message, "json: time value year outside of range [0,9999]");
}

TEST(RecordsLog, RequestText) {
    CheckCertsRequest req;
    EXPECT_EQ(logText(req), "&{map[]}");
    req.Ports["b"] = {"h b", "2"};
    req.Ports["a"] = {"127.0.0.1", "443"};
    req.Ports["A\n\""] = {"", ""};
    // Entries print in key order as key:{host port}, separated by spaces. Empty host and port
    // leave "{ }", and keys holding a newline or a quote print unquoted.
    EXPECT_EQ(logText(req), "&{map[A\n\":{ } a:{127.0.0.1 443} b:{h b 2}]}");
}
