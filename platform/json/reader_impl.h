/*
 * Defines the push reader as a state machine. feed walks the chunk and passes each byte to the
 * step function for state_; each step advances i and may change the state. The stack of open
 * brackets decides what a comma or a closing bracket means. String bytes go through put, which
 * obeys the Capture the handler chose at the opening quote, and endString hands the text over at
 * the closing quote. A number has no terminator, so it ends at the first byte that cannot continue
 * it; that byte is then read again in the next state. finish ends a top-level number at the end of
 * input.
 */
#pragma once
// The push reader's definitions; included by reader.h.
#include <algorithm>

#include "platform/bytes/hex.h"
#include "platform/bytes/utf8.h"

namespace platform::json {
namespace detail {

// Only these four bytes are JSON whitespace; any other, such as form feed, is an error wherever it
// appears.
inline bool isSpace(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that a string may hold verbatim in the fast path.
inline constexpr auto plainTable = [] {
    struct T {
        bool v[256]{};
    } t;
    for (int c = 0x20; c < 0x80; ++c) t.v[c] = c != '"' && c != '\\';
    return t;
}();

// Put once for each invalid byte and each unpaired surrogate.
inline constexpr std::string_view fffd = "\xef\xbf\xbd";

}  // namespace detail

template <class H>
bool PushReader<H>::fail(std::string_view why) {
    status_ = Status::Failed;
    // Once status_ is Failed, feed and finish return it at once.
    error_ = why;
    return false;
}

template <class H>
void PushReader<H>::endValue() {
    state_ = State::AfterValue;
    // Done comes only when no container is open, that is, when the top-level value has closed; for
    // example, "[1]" is Done after the ']'. The state is still AfterValue, so the next byte makes
    // afterValue record consumed_ and stop.
    if (stack_.empty()) status_ = Status::Done;
}

template <class H>
bool PushReader<H>::beginString(bool isKey) {
    isKey_ = isKey;
    capture_ = events_.stringStart(isKey);
    // Skip keeps nothing, so its text is reported as not complete from the start. Short may clear
    // complete_ later.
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
        // Each piece is added whole or not at all. For example, with 10 bytes kept, an 8-byte run
        // would make 18, more than 16, so capture stops: the text stays at 10 bytes and is marked
        // not complete.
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
    // Encoding is skipped when nothing is kept.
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
    // A high surrogate still waiting at the closing quote becomes U+FFFD. Keys then wait for a
    // colon; values end.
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
        // The new chunk was too short as well, so its bytes join the held ones and the whole chunk
        // is used.
        if (r < 0) {  // still cut short: the chunk ended again
            for (std::size_t k = pendingLen_; k < len; ++k) pending_[k] = buf[k];
            pendingLen_ = static_cast<std::uint8_t>(len);
            return n;
        }
        // Invalid: each held byte stands alone; the new bytes are read afresh.
        for (std::size_t k = 0; k < pendingLen_; ++k) put(detail::fffd);
        pendingLen_ = 0;
        // i is returned unchanged, so every byte of the new chunk is read again.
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
        // A positive result is the sequence's length. A negative result means the sequence runs
        // past the chunk's end. Zero means an invalid byte, which puts one U+FFFD and moves on by
        // a single byte.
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
bool PushReader<H>::numberComplete() const {
    // "-", "1.", "1e" and "1e+" are incomplete; a number may end only in these four states.
    return num_ == Num::Zero || num_ == Num::Int || num_ == Num::Frac || num_ == Num::Exp;
}

template <class H>
inline bool PushReader<H>::openContainer(std::uint8_t c) {
    // At most 10000 containers may be open; opening one more fails.
    if (stack_.size() >= maxDepth) return fail("exceeded max depth");
    stack_.push_back(c);
    if (c == '{') {
        events_.beginObject();
        state_ = State::ObjectFirst;
    } else {
        events_.beginArray();
        state_ = State::ArrayFirst;
    }
    return true;
}

// c is the bracket that matches the innermost open container.
template <class H>
inline void PushReader<H>::closeContainer(std::uint8_t c) {
    // The pop comes before endValue, so closing the outermost container makes the value Done.
    stack_.pop_back();
    if (c == '}') events_.endObject();
    else events_.endArray();
    endValue();
}

template <class H>
inline void PushReader<H>::beginLiteral(const char* word, Scalar kind) {
    literal_ = word;
    literalKind_ = kind;
    // Position 1, because expectValue already matched the first letter.
    literalPos_ = 1;
    state_ = State::Literal;
}

// A \u escape's UTF-16 unit: a high surrogate waits for the low one that
// pairs with it; any other unpaired surrogate becomes U+FFFD.
template <class H>
inline void PushReader<H>::putUnit(char32_t u) {
    if (high_) {
        if (u >= 0xDC00 && u <= 0xDFFF) {
            putRune(0x10000 + ((high_ - 0xD800) << 10) + (u - 0xDC00));
            high_ = 0;
            return;
        }
        flushHigh();
    }
    if (u >= 0xD800 && u <= 0xDBFF) high_ = u;
    else if (u >= 0xDC00 && u <= 0xDFFF) put(detail::fffd);
    else putRune(u);
}

// The steps below each read the byte at p[i] (c) in one state, move i past
// what they take, and return false when the reader has stopped: it failed,
// or the value ended before the chunk did.

template <class H>
inline bool PushReader<H>::expectValue(std::uint8_t c, std::size_t& i) {
    if (detail::isSpace(c)) {
        ++i;
        return true;
    }
    // ']' is allowed only right after '['. A comma sets Value, so "[1,]" fails.
    if (state_ == State::ArrayFirst && c == ']') {
        ++i;
        closeContainer(c);
        return true;
    }
    switch (c) {
    case '{':
    case '[':
        if (!openContainer(c)) return false;
        break;
    case '"': beginString(false); break;
    case 't': beginLiteral("true", Scalar::True); break;
    case 'f': beginLiteral("false", Scalar::False); break;
    case 'n': beginLiteral("null", Scalar::Null); break;
    default:
        // A number must start with '-' or a digit; '+' and '.' fail.
        if (c != '-' && !(c >= '0' && c <= '9')) return fail("invalid character looking for a value");
        num_ = Num::Minus;
        // The first digit moves the number into Zero or Int; a '-' leaves it in Minus.
        if (c != '-') numberByte(c);
        state_ = State::Number;
        break;
    }
    ++i;
    return true;
}

template <class H>
inline bool PushReader<H>::expectKey(std::uint8_t c, std::size_t& i) {
    if (detail::isSpace(c)) {
        ++i;
        return true;
    }
    if (c == '"') {
        beginString(true);
        ++i;
        return true;
    }
    // '}' is allowed only right after '{'. A comma sets Key, so a trailing comma fails.
    if (c == '}' && state_ == State::ObjectFirst) {
        ++i;
        closeContainer(c);
        return true;
    }
    return fail("invalid character looking for an object key");
}

template <class H>
inline bool PushReader<H>::expectColon(std::uint8_t c, std::size_t& i) {
    if (detail::isSpace(c)) {
        ++i;
        return true;
    }
    if (c != ':') return fail("invalid character after object key");
    state_ = State::Value;
    ++i;
    return true;
}

template <class H>
inline bool PushReader<H>::afterValue(std::uint8_t c, std::size_t& i) {
    // After a top-level value ends, the reader stops at the very next byte, even whitespace, and
    // reports where that byte is.
    if (status_ == Status::Done) {
        consumed_ = i;
        return false;
    }
    if (detail::isSpace(c)) {
        ++i;
        return true;
    }
    if (c == ',') {
        // The stack cannot be empty here: an empty stack would already have made the value Done.
        state_ = stack_.back() == '{' ? State::Key : State::Value;
        ++i;
        return true;
    }
    // A closing bracket that does not match the innermost open container falls through to fail.
    if ((c == '}' && stack_.back() == '{') || (c == ']' && stack_.back() == '[')) {
        ++i;
        closeContainer(c);
        return true;
    }
    return fail("invalid character after a value");
}

template <class H>
inline bool PushReader<H>::stringBytes(const std::uint8_t* p, std::size_t& i, std::size_t n) {
    std::uint8_t c = p[i];
    // The fast path runs only when no UTF-8 prefix and no high surrogate is held, since either one
    // must be settled first.
    if (pendingLen_ == 0 && high_ == 0) {
        // Common case: a run of plain bytes up to the closing quote.
        if (detail::plainTable.v[c]) {
            std::size_t j = i + 1;
            while (j < n && detail::plainTable.v[p[j]]) ++j;
            put(std::string_view(reinterpret_cast<const char*>(p) + i, j - i));
            i = j;
            // The run reached the chunk's end; the string continues in the next chunk.
            if (i == n) return true;
            c = p[i];
        }
        if (c == '"') {
            ++i;
            endString();
            return true;
        }
    }
    if (c == '\\' && pendingLen_ == 0) {
        state_ = State::Escape;
        ++i;
        return true;
    }
    // A raw byte below 0x20 fails, even when UTF-8 bytes are held.
    if (c < 0x20) return fail("invalid control character in string");
    if (high_ && pendingLen_ == 0) {
        flushHigh();  // c is read again, as a byte of its own
        return true;
    }
    i = stringRun(p, i, n);
    return true;
}

template <class H>
inline bool PushReader<H>::escapeChar(std::uint8_t c, std::size_t& i) {
    if (c == 'u') {
        unit_ = 0;
        unitDigits_ = 0;
        state_ = State::Unicode;
        ++i;
        return true;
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
    default: return fail("invalid escape in string");
    }
    put(std::string_view(&out, 1));
    state_ = State::String;
    ++i;
    return true;
}

template <class H>
inline bool PushReader<H>::unicodeDigit(std::uint8_t c, std::size_t& i) {
    const int h = bytes::hexDigit(c);
    if (h < 0) return fail("invalid \\u escape in string");
    unit_ = (unit_ << 4) | static_cast<char32_t>(h);
    ++i;
    // After the fourth hex digit the unit is complete and the string resumes.
    if (++unitDigits_ < 4) return true;
    state_ = State::String;
    putUnit(unit_);
    return true;
}

template <class H>
inline bool PushReader<H>::numberChar(std::uint8_t c, std::size_t& i) {
    if (numberByte(c)) {
        ++i;
        return true;
    }
    // An incomplete number fails at its first foreign byte; for example, "1." followed by ']'
    // fails.
    if (!numberComplete()) return fail("invalid character in number");
    events_.scalar(Scalar::Number);
    endValue();
    return true;  // c is read again after the value
}

template <class H>
inline bool PushReader<H>::literalChar(std::uint8_t c, std::size_t& i) {
    // Literal bytes are matched one at a time, so a literal cut by the chunk's end resumes at
    // literalPos_; for example, "tru]" fails at the ']'.
    if (c != static_cast<std::uint8_t>(literal_[literalPos_])) return fail("invalid character in literal");
    ++i;
    if (literal_[++literalPos_] == '\0') {
        events_.scalar(literalKind_);
        endValue();
    }
    return true;
}

template <class H>
typename PushReader<H>::Status PushReader<H>::feed(bytes::Bytes chunk) {
    // consumed_ is reset on every call. After Done or Failed, it stays 0.
    consumed_ = 0;
    if (status_ != Status::NeedMore) return status_;
    const std::uint8_t* p = chunk.data();
    const std::size_t n = chunk.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t c = p[i];
        bool more = true;
        switch (state_) {
        case State::Value:
        case State::ArrayFirst: more = expectValue(c, i); break;
        case State::ObjectFirst:
        case State::Key: more = expectKey(c, i); break;
        case State::Colon: more = expectColon(c, i); break;
        case State::AfterValue: more = afterValue(c, i); break;
        case State::String: more = stringBytes(p, i, n); break;
        case State::Escape: more = escapeChar(c, i); break;
        case State::Unicode: more = unicodeDigit(c, i); break;
        case State::Number: more = numberChar(c, i); break;
        case State::Literal: more = literalChar(c, i); break;
        }
        if (!more) return status_;
    }
    // The whole chunk was used. The status is Done only if the value closed at its last byte.
    consumed_ = n;
    return status_;
}

template <class H>
typename PushReader<H>::Status PushReader<H>::finish() {
    if (status_ != Status::NeedMore) return status_;
    // Only a complete top-level number can end at the end of input; for example, "42" becomes Done
    // here. "[1", "tru" and input that is only whitespace fail.
    if (state_ == State::Number && stack_.empty() && numberComplete()) {
        events_.scalar(Scalar::Number);
        endValue();
        return status_;
    }
    fail("unexpected end of JSON input");
    return status_;
}

}  // namespace platform::json
