#pragma once
// The push reader's definitions; included by reader.h.
#include <algorithm>

#include "platform/bytes/hex.h"
#include "platform/bytes/utf8.h"

namespace platform::json {
namespace detail {

inline bool isSpace(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that a string may hold verbatim in the fast path.
inline constexpr auto plainTable = [] {
    struct T {
        bool v[256]{};
    } t;
    for (int c = 0x20; c < 0x80; ++c) t.v[c] = c != '"' && c != '\\';
    return t;
}();

inline constexpr std::string_view fffd = "\xef\xbf\xbd";

}  // namespace detail

template <class H>
bool PushReader<H>::fail(std::string_view why) {
    status_ = Status::Failed;
    error_ = why;
    return false;
}

template <class H>
void PushReader<H>::endValue() {
    state_ = State::AfterValue;
    if (stack_.empty()) status_ = Status::Done;
}

template <class H>
bool PushReader<H>::beginString(bool isKey) {
    isKey_ = isKey;
    capture_ = events_.stringStart(isKey);
    complete_ = capture_ != Capture::Skip;
    text_.clear();
    pendingLen_ = 0;
    high_ = 0;
    state_ = State::String;
    return true;
}

template <class H>
void PushReader<H>::put(std::string_view bytes) {
    if (capture_ == Capture::Full) {
        text_.append(bytes);
    } else if (capture_ == Capture::Short) {
        if (text_.size() + bytes.size() > shortCapture) {
            complete_ = false;
            capture_ = Capture::Skip;
        } else {
            text_.append(bytes);
        }
    }
}

template <class H>
void PushReader<H>::putRune(char32_t cp) {
    if (capture_ == Capture::Skip) return;
    std::string tmp;
    bytes::appendRune(tmp, cp);
    put(tmp);
}

template <class H>
void PushReader<H>::flushHigh() {
    if (high_) {
        put(detail::fffd);
        high_ = 0;
    }
}

template <class H>
void PushReader<H>::endString() {
    flushHigh();
    if (isKey_) {
        events_.key(text_, complete_);
        state_ = State::Colon;
    } else {
        events_.string(text_, complete_);
        endValue();
    }
}

// Consumes string bytes from p[i] on; stops at a quote, a backslash or a
// control byte (left for the caller), or the chunk's end.
template <class H>
std::size_t PushReader<H>::stringRun(const std::uint8_t* p, std::size_t i, std::size_t n) {
    const std::string_view all(reinterpret_cast<const char*>(p), n);
    if (pendingLen_) {
        // Complete the sequence cut by the previous chunk.
        std::uint8_t buf[4];
        std::size_t len = pendingLen_ & 3;  // at most three bytes are ever held
        for (std::size_t k = 0; k < len; ++k) buf[k] = pending_[k];
        std::size_t take = 0;
        while (len < sizeof buf && i + take < n) buf[len++] = p[i + take++];
        char32_t cp;
        const int r = bytes::scanRune(std::string_view(reinterpret_cast<const char*>(buf), len), 0, cp);
        if (r > 0) {
            put(std::string_view(reinterpret_cast<const char*>(buf), r));
            const std::size_t used = static_cast<std::size_t>(r) - pendingLen_;
            pendingLen_ = 0;
            return i + used;
        }
        if (r < 0) {  // still cut short: the chunk ended again
            for (std::size_t k = pendingLen_; k < len; ++k) pending_[k] = buf[k];
            pendingLen_ = static_cast<std::uint8_t>(len);
            return n;
        }
        // Invalid: each held byte stands alone; the new bytes are read afresh.
        for (std::size_t k = 0; k < pendingLen_; ++k) put(detail::fffd);
        pendingLen_ = 0;
        return i;
    }
    while (i < n) {
        const std::uint8_t c = p[i];
        if (detail::plainTable.v[c]) {
            std::size_t j = i + 1;
            while (j < n && detail::plainTable.v[p[j]]) ++j;
            put(all.substr(i, j - i));
            i = j;
            continue;
        }
        if (c < 0x80) break;  // quote, backslash or control byte
        char32_t cp;
        const int r = bytes::scanRune(all, i, cp);
        if (r > 0) {
            put(all.substr(i, r));
            i += r;
        } else if (r < 0) {
            pendingLen_ = static_cast<std::uint8_t>(std::min<std::size_t>(n - i, 3));  // a cut sequence holds 1..3 bytes
            for (std::size_t k = 0; k < pendingLen_; ++k) pending_[k] = p[i + k];
            return n;
        } else {
            put(detail::fffd);
            ++i;
        }
    }
    return i;
}

template <class H>
bool PushReader<H>::numberByte(std::uint8_t c) {
    const bool digit = c >= '0' && c <= '9';
    switch (num_) {
    case Num::Minus:
        if (c == '0') num_ = Num::Zero;
        else if (digit) num_ = Num::Int;
        else return false;
        return true;
    case Num::Zero:
    case Num::Int:
        if (digit && num_ == Num::Int) return true;
        if (c == '.') num_ = Num::Dot;
        else if (c == 'e' || c == 'E') num_ = Num::E;
        else return false;
        return true;
    case Num::Dot:
    case Num::Frac:
        if (digit) num_ = Num::Frac;
        else if (num_ == Num::Frac && (c == 'e' || c == 'E')) num_ = Num::E;
        else return false;
        return true;
    case Num::E:
        if (c == '+' || c == '-') num_ = Num::ESign;
        else if (digit) num_ = Num::Exp;
        else return false;
        return true;
    case Num::ESign:
    case Num::Exp:
        if (digit) num_ = Num::Exp;
        else return false;
        return true;
    }
    return false;
}

template <class H>
typename PushReader<H>::Status PushReader<H>::feed(bytes::Bytes chunk) {
    consumed_ = 0;
    if (status_ != Status::NeedMore) return status_;
    const std::uint8_t* p = chunk.data();
    const std::size_t n = chunk.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t c = p[i];
        switch (state_) {
        case State::Value:
        case State::ArrayFirst:
            if (detail::isSpace(c)) { ++i; break; }
            if (state_ == State::ArrayFirst && c == ']') {
                stack_.pop_back();
                events_.endArray();
                ++i;
                endValue();
                break;
            }
            switch (c) {
            case '{':
            case '[':
                if (stack_.size() >= maxDepth) return fail("exceeded max depth"), status_;
                stack_.push_back(c);
                if (c == '{') {
                    events_.beginObject();
                    state_ = State::ObjectFirst;
                } else {
                    events_.beginArray();
                    state_ = State::ArrayFirst;
                }
                ++i;
                break;
            case '"':
                beginString(false);
                ++i;
                break;
            case 't': literal_ = "true"; literalKind_ = Scalar::True; goto literal;
            case 'f': literal_ = "false"; literalKind_ = Scalar::False; goto literal;
            case 'n': literal_ = "null"; literalKind_ = Scalar::Null;
            literal:
                literalPos_ = 1;
                state_ = State::Literal;
                ++i;
                break;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    num_ = Num::Minus;
                    if (c != '-') numberByte(c);
                    state_ = State::Number;
                    ++i;
                    break;
                }
                fail("invalid character looking for a value");
                return status_;
            }
            break;
        case State::ObjectFirst:
        case State::Key:
            if (detail::isSpace(c)) { ++i; break; }
            if (c == '"') {
                beginString(true);
                ++i;
                break;
            }
            if (c == '}' && state_ == State::ObjectFirst) {
                stack_.pop_back();
                events_.endObject();
                ++i;
                endValue();
                break;
            }
            fail("invalid character looking for an object key");
            return status_;
        case State::Colon:
            if (detail::isSpace(c)) { ++i; break; }
            if (c != ':') return fail("invalid character after object key"), status_;
            state_ = State::Value;
            ++i;
            break;
        case State::AfterValue:
            if (status_ == Status::Done) {
                consumed_ = i;
                return status_;
            }
            if (detail::isSpace(c)) { ++i; break; }
            if (c == ',') {
                state_ = stack_.back() == '{' ? State::Key : State::Value;
                ++i;
                break;
            }
            if ((c == '}' && stack_.back() == '{') || (c == ']' && stack_.back() == '[')) {
                stack_.pop_back();
                if (c == '}') events_.endObject();
                else events_.endArray();
                ++i;
                endValue();
                break;
            }
            fail("invalid character after a value");
            return status_;
        case State::String:
            if (pendingLen_ == 0 && high_ == 0) {
                // Common case: a run of plain bytes up to the closing quote.
                if (detail::plainTable.v[c]) {
                    std::size_t j = i + 1;
                    while (j < n && detail::plainTable.v[p[j]]) ++j;
                    put(std::string_view(reinterpret_cast<const char*>(p) + i, j - i));
                    i = j;
                    if (i == n) break;
                }
                if (p[i] == '"') {
                    ++i;
                    endString();
                    break;
                }
                if (p[i] != c) break;  // c is stale: look at the new byte afresh
            }
            if (c == '\\' && pendingLen_ == 0) {
                state_ = State::Escape;
                ++i;
                break;
            }
            if (c < 0x20) return fail("invalid control character in string"), status_;
            if (high_ && pendingLen_ == 0) {
                flushHigh();
                break;
            }
            i = stringRun(p, i, n);
            break;
        case State::Escape: {
            if (c == 'u') {
                unit_ = 0;
                unitDigits_ = 0;
                state_ = State::Unicode;
                ++i;
                break;
            }
            flushHigh();
            char out;
            switch (c) {
            case '"': out = '"'; break;
            case '\\': out = '\\'; break;
            case '/': out = '/'; break;
            case 'b': out = '\b'; break;
            case 'f': out = '\f'; break;
            case 'n': out = '\n'; break;
            case 'r': out = '\r'; break;
            case 't': out = '\t'; break;
            default: return fail("invalid escape in string"), status_;
            }
            put(std::string_view(&out, 1));
            state_ = State::String;
            ++i;
            break;
        }
        case State::Unicode: {
            const int h = bytes::hexDigit(c);
            if (h < 0) return fail("invalid \\u escape in string"), status_;
            unit_ = (unit_ << 4) | static_cast<char32_t>(h);
            ++i;
            if (++unitDigits_ < 4) break;
            state_ = State::String;
            const char32_t u = unit_;
            if (high_) {
                if (u >= 0xDC00 && u <= 0xDFFF) {
                    putRune(0x10000 + ((high_ - 0xD800) << 10) + (u - 0xDC00));
                    high_ = 0;
                    break;
                }
                flushHigh();
            }
            if (u >= 0xD800 && u <= 0xDBFF) high_ = u;
            else if (u >= 0xDC00 && u <= 0xDFFF) put(detail::fffd);
            else putRune(u);
            break;
        }
        case State::Number:
            if (numberByte(c)) {
                ++i;
                break;
            }
            if (num_ != Num::Zero && num_ != Num::Int && num_ != Num::Frac && num_ != Num::Exp)
                return fail("invalid character in number"), status_;
            events_.scalar(Scalar::Number);
            endValue();
            break;  // c is read again after the value
        case State::Literal:
            if (c != static_cast<std::uint8_t>(literal_[literalPos_]))
                return fail("invalid character in literal"), status_;
            ++i;
            if (literal_[++literalPos_] == '\0') {
                events_.scalar(literalKind_);
                endValue();
            }
            break;
        }
    }
    consumed_ = n;
    return status_;
}

template <class H>
typename PushReader<H>::Status PushReader<H>::finish() {
    if (status_ != Status::NeedMore) return status_;
    if (state_ == State::Number && stack_.empty() &&
        (num_ == Num::Zero || num_ == Num::Int || num_ == Num::Frac || num_ == Num::Exp)) {
        events_.scalar(Scalar::Number);
        endValue();
        return status_;
    }
    fail("unexpected end of JSON input");
    return status_;
}

}  // namespace platform::json
