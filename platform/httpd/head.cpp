#include "platform/httpd/head.h"

#include "platform/bytes/ascii.h"
#include "platform/bytes/hex.h"

#include <array>
#include <charconv>
#include <limits>

namespace httpd {
namespace {

// Letters, digits and the given punctuation.
constexpr std::array<bool, 256> alnumAnd(std::string_view extra) {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (char c : extra) t[static_cast<unsigned char>(c)] = true;
    return t;
}
// RFC 9110 5.6.2
constexpr auto tokenTable = alnumAnd("!#$%&'*+-.^_`|~");
// RFC 3986 host characters, plus ':' for the port and '%' for IPv6 zones.
constexpr auto hostTable = alnumAnd("!$%&'()*+,-.:;=[]_~");

bool isCtl(unsigned char c) { return c < 0x20 || c == 0x7f; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (platform::bytes::lowerAscii(a[i]) != platform::bytes::lowerAscii(b[i])) return false;
    return true;
}

// Where the blank line that ends the head finishes, d starting at the
// request line, looking at line feeds from `from` on; when there is none
// yet, moves `from` to where the next look must start.
std::optional<std::size_t> findHeadEnd(std::string_view d, std::size_t& from) {
    for (std::size_t i = d.find('\n', from); i != std::string_view::npos; i = d.find('\n', i + 1)) {
        if (i + 1 < d.size() && d[i + 1] == '\n') return i + 2;
        if (i + 2 < d.size() && d[i + 1] == '\r' && d[i + 2] == '\n') return i + 3;
    }
    // Only a line feed among the last two bytes can still be followed by
    // the rest of a blank line.
    from = d.size() < 2 ? 0 : d.size() - 2;
    return std::nullopt;
}

// A refusal: the canned reply's status and the reason it names.
std::unexpected<platform::Error> refuse(CannedStatus status, std::string reason = {}) {
    return platform::fail(platform::ErrorKind::Refusal, status, std::move(reason));
}

bool parseVersion(std::string_view v, int& major, int& minor) {
    if (v.size() != 8 || !v.starts_with("HTTP/") || v[6] != '.') return false;
    if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
    major = v[5] - '0';
    minor = v[7] - '0';
    return true;
}

// Splits the target into path and query (RFC 9112 3.2: origin, absolute,
// authority and asterisk forms).
bool parseTarget(Request& r) {
    std::string_view t = r.target;
    for (unsigned char c : t)
        if (isCtl(c)) return false;
    if (t == "*") {
        r.path = "*";
        return true;
    }
    std::string connectForm;
    if (r.method == "CONNECT" && !t.starts_with("/")) {
        connectForm = "http://" + std::string(t);
        t = connectForm;
    }
    std::string_view rest = t;
    if (!rest.starts_with("/")) {
        std::size_t colon = rest.find(':');
        if (colon == 0 || colon == std::string_view::npos) return false;
        for (std::size_t i = 0; i < colon; ++i) {
            char c = rest[i];
            bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
            if (!ok) return false;
        }
        r.scheme = std::string(rest.substr(0, colon));
        rest.remove_prefix(colon + 1);
    }
    if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
        r.hasQuery = true;
        r.rawQuery = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    if (!r.scheme.empty()) {
        if (!rest.starts_with("/")) return true;  // opaque form: no path
        if (rest.starts_with("//")) {
            rest.remove_prefix(2);
            std::size_t slash = rest.find('/');
            std::string_view auth = rest.substr(0, slash);
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
            r.authority = std::string(auth);
            std::size_t at = auth.rfind('@');
            std::string_view host = at == std::string_view::npos ? auth : auth.substr(at + 1);
            for (unsigned char c : host)
                if (!hostTable[c]) return false;
            r.host = std::string(host);
        }
    }
    auto path = unescapePath(rest);
    if (!path) return false;
    r.path = std::move(*path);
    return true;
}

// The head's lines one after another, line ends taken off; the head ends
// with a line feed.
class Lines {
public:
    explicit Lines(std::string_view head) : rest_(head) {}
    bool empty() const { return rest_.empty(); }
    std::string_view next() {
        std::size_t nl = rest_.find('\n');
        std::string_view line = rest_.substr(0, nl);
        rest_.remove_prefix(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        return line;
    }

private:
    std::string_view rest_;
};

platform::Result<void> readRequestLine(std::string_view line, Request& r) {
    std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return refuse(BadRequest);
    std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return refuse(BadRequest);
    r.method = std::string(line.substr(0, sp1));
    r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    if (!isToken(r.method)) return refuse(BadRequest);
    if (!parseVersion(line.substr(sp2 + 1), r.major, r.minor)) return refuse(BadRequest);
    if (!parseTarget(r)) return refuse(BadRequest);
    return {};
}

struct Fields {
    std::vector<std::pair<std::string, std::string>> list;
    // Refused only after the framing and Host checks.
    bool badName = false, badValue = false;
};

// Header fields; obs-fold continuation lines join the previous value.
// Names and values are checked as they are read.
platform::Result<Fields> readFields(Lines& lines) {
    Fields out;
    out.list.reserve(8);
    auto valueOK = [](std::string_view v) {
        for (unsigned char c : v)
            if (isCtl(c) && c != '\t') return false;
        return true;
    };
    while (!lines.empty()) {
        std::string_view line = lines.next();
        if (line.empty()) break;
        if (line.front() == ' ' || line.front() == '\t') {
            if (out.list.empty()) return refuse(BadRequest);
            std::string& v = out.list.back().second;
            std::string_view more = trim(line);
            if (!more.empty()) {
                if (!v.empty()) v.push_back(' ');
                v.append(more);
                out.badValue = out.badValue || !valueOK(more);
            }
            continue;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return refuse(BadRequest);
        const std::string_view name = line.substr(0, colon), value = trim(line.substr(colon + 1));
        out.badName = out.badName || !isToken(name);
        out.badValue = out.badValue || !valueOK(value);
        out.list.emplace_back(canonicalHeaderName(name), std::string(value));
    }
    return out;
}

// What framing, Host and persistence are decided by, gathered in one pass
// over the fields.
struct FieldSummary {
    std::size_t teCount = 0, hostCount = 0;
    const std::string* te = nullptr;
    const std::string* host = nullptr;    // the first Host field
    const std::string* length = nullptr;  // the first Content-Length field
    bool lengthsDiffer = false;
    bool close = false, keepAlive = false;  // Connection options
};

FieldSummary summarize(const Fields& fields) {
    FieldSummary s;
    for (const auto& [k, v] : fields.list) {
        if (k == "Transfer-Encoding") ++s.teCount, s.te = &v;
        else if (k == "Host") ++s.hostCount, s.host = s.host ? s.host : &v;
        else if (k == "Content-Length") {
            if (s.length && v != *s.length) s.lengthsDiffer = true;
            if (!s.length) s.length = &v;
        } else if (k == "Connection") {
            s.close = s.close || hasToken(v, "close");
            s.keepAlive = s.keepAlive || hasToken(v, "keep-alive");
        }
    }
    return s;
}

// Framing (RFC 9112 6.1, 6.3). Transfer-Encoding is honoured on HTTP/1.1
// only, and only as exactly one "chunked": any other coding would leave a
// body we cannot delimit.
platform::Result<void> settleFraming(Request& r, const FieldSummary& s) {
    if (s.teCount > 0 && r.atLeast11()) {
        if (s.teCount != 1 || !equalFold(*s.te, "chunked")) return refuse(CodingNotImplemented);
        r.chunked = true;
        r.contentLength = -1;
    } else if (s.length) {
        if (s.lengthsDiffer) return refuse(BadRequest);
        std::string_view cl = *s.length;
        if (cl.empty()) return refuse(BadRequest);
        std::int64_t n = 0;
        auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
        if (ec != std::errc() || p != cl.data() + cl.size() || cl.front() == '-') return refuse(BadRequest);
        r.contentLength = n;
    }
    return {};
}

// The refusals that name their reason, in the order they are checked.
platform::Result<void> checkVersionAndFields(const Request& r, const FieldSummary& s, const Fields& fields) {
    if (r.major != 1 && !r.h2Preface) return refuse(BadRequest, "unsupported protocol version");
    if (r.atLeast11() && s.hostCount == 0 && !r.h2Preface && r.method != "CONNECT")
        return refuse(BadRequest, "missing required Host header");
    if (s.hostCount == 1) {
        for (unsigned char c : *s.host)
            if (!hostTable[c]) return refuse(BadRequest, "malformed Host header");
    }
    if (s.hostCount > 1) return refuse(BadRequest, "too many Host headers");
    if (fields.badName) return refuse(BadRequest, "invalid header name");
    if (fields.badValue) return refuse(BadRequest, "invalid header value");
    return {};
}

// Whether the connection ends after the reply. On HTTP/1.0 Transfer-Encoding
// is not applied, and a chunked body on HTTP/1.1 may come with a
// Content-Length; either way a proxy in front may have framed the message
// by the other field, so nothing after this request may be read as the
// next one.
void settlePersistence(Request& r, const FieldSummary& s) {
    if (r.major == 1 && r.minor == 0) {
        const bool framingFaulty = s.teCount > 0;
        r.wantsClose = s.close || !s.keepAlive || framingFaulty;
        r.wantsKeepAlive = s.keepAlive && !framingFaulty;
    } else {
        r.wantsClose = s.close || r.h2Preface || (r.chunked && s.length);
    }
}

// The fields into the request: Host and Transfer-Encoding are taken out,
// and Content-Length when the body is chunked.
void takeFields(Request& r, Fields& fields, const FieldSummary& s) {
    if (r.host.empty() && s.host) r.host = *s.host;
    auto& list = fields.list;
    std::size_t kept = 0;
    for (auto& f : list) {
        if (f.first == "Host" || f.first == "Transfer-Encoding") continue;
        if (r.chunked && f.first == "Content-Length") continue;
        if (&list[kept] != &f) list[kept] = std::move(f);
        ++kept;
    }
    list.resize(kept);
    r.headers = std::move(list);
}

// Expect (RFC 9110 10.1.1): 100-continue is answered when the body is
// first read; any other expectation fails.
void readExpectation(Request& r) {
    if (const std::string* expect = r.header("Expect")) {
        if (hasToken(*expect, "100-continue")) {
            r.expectContinue = r.atLeast11() && r.contentLength != 0;
        } else if (!expect->empty()) {
            r.expectationFailed = true;
        }
    }
}

}  // namespace

const std::string* Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k == name) return &v;
    return nullptr;
}

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!tokenTable[c]) return false;
    return true;
}

std::string canonicalHeaderName(std::string_view name) {
    std::string out(name);
    if (!isToken(name)) return out;
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        upper = c == '-';
    }
    return out;
}

std::optional<std::string> unescapePath(std::string_view s) {
    auto hex = [](char c) { return platform::bytes::hexDigit(static_cast<unsigned char>(c)); };
    if (s.find('%') == std::string_view::npos) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

bool hasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view item = trim(list.substr(0, comma));
        if (equalFold(item, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

platform::Result<std::optional<Head>> parseHead(std::string_view data) { return HeadReader().read(data); }

// Empty lines before the request line are skipped (RFC 9112 2.2); they
// count toward the limit like the head's own bytes.
void HeadReader::skipEmptyLines(std::string_view data) {
    const std::size_t skippedBefore = skipped_;
    for (;;) {
        std::string_view rest = data.substr(skipped_);
        if (rest.starts_with('\n')) skipped_ += 1;
        else if (rest.starts_with("\r\n")) skipped_ += 2;
        else break;
    }
    if (skipped_ != skippedBefore) scanFrom_ = 0;  // it counts from the request line's start
}

platform::Result<std::optional<Head>> HeadReader::read(std::string_view data) {
    skipEmptyLines(data);
    auto end = findHeadEnd(data.substr(skipped_), scanFrom_);
    if (!end) {
        if (data.size() >= maxHeadBytes) return refuse(HeadTooLarge);
        return std::nullopt;
    }
    Head out;
    out.consumed = skipped_ + *end;
    if (out.consumed > maxHeadBytes) return refuse(HeadTooLarge);

    Request& r = out.request;
    Lines lines(data.substr(skipped_, *end));
    TRY(readRequestLine(lines.next(), r));
    TRY_ASSIGN(fields, readFields(lines));
    r.h2Preface = r.method == "PRI" && r.target == "*" && r.major == 2 && r.minor == 0 && fields.list.empty();
    const FieldSummary summary = summarize(fields);
    TRY(settleFraming(r, summary));
    TRY(checkVersionAndFields(r, summary, fields));
    settlePersistence(r, summary);
    takeFields(r, fields, summary);
    readExpectation(r);
    return out;
}

std::string cannedReply(const platform::Error& refusal) {
    std::string phrase, body;
    switch (refusal.code) {
    case HeadTooLarge: phrase = "431 Request Header Fields Too Large"; break;
    case CodingNotImplemented:
        phrase = "501 Not Implemented";
        body = "Unsupported transfer encoding";
        break;
    default: phrase = "400 Bad Request"; break;
    }
    if (!refusal.message.empty()) {
        phrase += ": ";
        phrase += refusal.message;
    }
    if (body.empty()) body = phrase;
    return "HTTP/1.1 " + phrase + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace httpd
