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

HeadResult refuse(Refusal r, std::string reason = {}) {
    HeadResult out;
    out.kind = HeadResult::Refused;
    out.refusal = r;
    out.reason = std::move(reason);
    return out;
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

HeadResult parseHead(std::string_view data) { return HeadReader().read(data); }

HeadResult HeadReader::read(std::string_view data) {
    // Empty lines before the request line are skipped (RFC 9112 2.2); they
    // count toward the limit like the head's own bytes.
    const std::size_t skippedBefore = skipped_;
    for (;;) {
        std::string_view rest = data.substr(skipped_);
        if (rest.starts_with('\n')) skipped_ += 1;
        else if (rest.starts_with("\r\n")) skipped_ += 2;
        else break;
    }
    if (skipped_ != skippedBefore) scanFrom_ = 0;  // it counts from the request line's start
    auto end = findHeadEnd(data.substr(skipped_), scanFrom_);
    if (!end) {
        if (data.size() >= maxHeadBytes) return refuse(Refusal::TooLarge);
        return {};
    }
    const std::size_t headEnd = skipped_ + *end;
    if (headEnd > maxHeadBytes) return refuse(Refusal::TooLarge);

    std::string_view head = data.substr(skipped_, *end);
    auto nextLine = [&head]() {
        std::size_t nl = head.find('\n');
        std::string_view line = head.substr(0, nl);
        head.remove_prefix(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        return line;
    };

    HeadResult out;
    Request& r = out.request;
    std::string_view line = nextLine();
    std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return refuse(Refusal::BadRequest);
    std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return refuse(Refusal::BadRequest);
    r.method = std::string(line.substr(0, sp1));
    r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    if (!isToken(r.method)) return refuse(Refusal::BadRequest);
    if (!parseVersion(line.substr(sp2 + 1), r.major, r.minor)) return refuse(Refusal::BadRequest);
    if (!parseTarget(r)) return refuse(Refusal::BadRequest);

    // Header fields; obs-fold continuation lines join the previous value.
    // Names and values are checked as they are read; their refusals come
    // after the framing and Host ones.
    std::vector<std::pair<std::string, std::string>> fields;
    fields.reserve(8);
    bool badName = false, badValue = false;
    auto valueOK = [](std::string_view v) {
        for (unsigned char c : v)
            if (isCtl(c) && c != '\t') return false;
        return true;
    };
    while (!head.empty()) {
        line = nextLine();
        if (line.empty()) break;
        if (line.front() == ' ' || line.front() == '\t') {
            if (fields.empty()) return refuse(Refusal::BadRequest);
            std::string& v = fields.back().second;
            std::string_view more = trim(line);
            if (!more.empty()) {
                if (!v.empty()) v.push_back(' ');
                v.append(more);
                badValue = badValue || !valueOK(more);
            }
            continue;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return refuse(Refusal::BadRequest);
        const std::string_view name = line.substr(0, colon), value = trim(line.substr(colon + 1));
        badName = badName || !isToken(name);
        badValue = badValue || !valueOK(value);
        fields.emplace_back(canonicalHeaderName(name), std::string(value));
    }

    r.h2Preface = r.method == "PRI" && r.target == "*" && r.major == 2 && r.minor == 0 && fields.empty();

    // Framing (RFC 9112 6.1, 6.3). Transfer-Encoding is honoured on
    // HTTP/1.1 only, and only as exactly one "chunked": any other coding
    // would leave a body we cannot delimit. On HTTP/1.0 it is not applied,
    // and a chunked body on HTTP/1.1 may come with a Content-Length; either
    // way a proxy in front may have framed the message by the other field,
    // so nothing after this request may be read as the next one.
    std::size_t teCount = 0, hostCount = 0;
    const std::string* te = nullptr;
    const std::string* hostField = nullptr;
    const std::string* length = nullptr;
    bool lengthsDiffer = false;
    for (const auto& [k, v] : fields) {
        if (k == "Transfer-Encoding") ++teCount, te = &v;
        else if (k == "Host") ++hostCount, hostField = hostField ? hostField : &v;
        else if (k == "Content-Length") {
            if (length && v != *length) lengthsDiffer = true;
            if (!length) length = &v;
        }
    }
    if (teCount > 0 && r.atLeast11()) {
        if (teCount != 1 || !equalFold(*te, "chunked")) return refuse(Refusal::NotImplementedTE);
        r.chunked = true;
        r.contentLength = -1;
    } else if (length) {
        if (lengthsDiffer) return refuse(Refusal::BadRequest);
        std::string_view cl = *length;
        if (cl.empty()) return refuse(Refusal::BadRequest);
        std::int64_t n = 0;
        auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
        if (ec != std::errc() || p != cl.data() + cl.size() || cl.front() == '-')
            return refuse(Refusal::BadRequest);
        r.contentLength = n;
    }

    if (r.major != 1 && !r.h2Preface) return refuse(Refusal::BadRequest, "unsupported protocol version");
    if (r.atLeast11() && hostCount == 0 && !r.h2Preface && r.method != "CONNECT")
        return refuse(Refusal::BadRequest, "missing required Host header");
    if (hostCount == 1) {
        for (unsigned char c : *hostField)
            if (!hostTable[c]) return refuse(Refusal::BadRequest, "malformed Host header");
    }
    if (hostCount > 1) return refuse(Refusal::BadRequest, "too many Host headers");
    if (badName) return refuse(Refusal::BadRequest, "invalid header name");
    if (badValue) return refuse(Refusal::BadRequest, "invalid header value");

    if (r.host.empty() && hostField) r.host = *hostField;
    bool hasClose = false, hasKeepAlive = false;
    std::size_t kept = 0;
    for (auto& f : fields) {
        if (f.first == "Host" || f.first == "Transfer-Encoding") continue;
        if (r.chunked && f.first == "Content-Length") continue;
        if (f.first == "Connection") {
            hasClose = hasClose || hasToken(f.second, "close");
            hasKeepAlive = hasKeepAlive || hasToken(f.second, "keep-alive");
        }
        if (&fields[kept] != &f) fields[kept] = std::move(f);
        ++kept;
    }
    fields.resize(kept);
    r.headers = std::move(fields);
    if (r.major == 1 && r.minor == 0) {
        const bool framingFaulty = teCount > 0;
        r.wantsClose = hasClose || !hasKeepAlive || framingFaulty;
        r.wantsKeepAlive = hasKeepAlive && !framingFaulty;
    } else {
        r.wantsClose = hasClose || r.h2Preface || (r.chunked && length);
    }

    if (const std::string* expect = r.header("Expect")) {
        if (hasToken(*expect, "100-continue")) {
            r.expectContinue = r.atLeast11() && r.contentLength != 0;
        } else if (!expect->empty()) {
            out.refusal = Refusal::ExpectationFailed;
        }
    }
    out.kind = HeadResult::Complete;
    out.consumed = headEnd;
    return out;
}

std::string cannedReply(Refusal refusal, std::string_view reason) {
    std::string phrase, body;
    switch (refusal) {
    case Refusal::TooLarge: phrase = "431 Request Header Fields Too Large"; break;
    case Refusal::NotImplementedTE:
        phrase = "501 Not Implemented";
        body = "Unsupported transfer encoding";
        break;
    default: phrase = "400 Bad Request"; break;
    }
    if (!reason.empty()) {
        phrase += ": ";
        phrase += reason;
    }
    if (body.empty()) body = phrase;
    return "HTTP/1.1 " + phrase + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace httpd
