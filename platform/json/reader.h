#pragma once
// A push reader for one JSON value (RFC 8259): the body is fed in chunks as
// it arrives, events go to a handler, and nesting is tracked on an explicit
// stack, never on the C++ call stack. Strings inside the value are decoded
// (escapes, surrogate pairs); bytes of invalid UTF-8 and unpaired surrogate
// escapes become U+FFFD. Only the strings the handler asks for are kept.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes/reader.h"

namespace platform::json {

inline constexpr std::size_t maxDepth = 10000;

enum class Scalar { Number, True, False, Null };

// How much of a string the handler wants.
enum class Capture { Skip, Short, Full };
inline constexpr std::size_t shortCapture = 16;  // bytes kept under Capture::Short

class Events {
public:
    virtual ~Events() = default;
    // Called at the opening quote of a key or a string value.
    virtual Capture stringStart(bool isKey) = 0;
    // complete is false when Capture::Short cut the text (or nothing was
    // kept). The handler may take the text's buffer.
    virtual void key(std::string& text, bool complete) = 0;
    virtual void string(std::string& text, bool complete) = 0;
    virtual void scalar(Scalar kind) = 0;
    virtual void beginObject() = 0;
    virtual void endObject() = 0;
    virtual void beginArray() = 0;
    virtual void endArray() = 0;
};

enum class Status { NeedMore, Done, Failed };

// Handler has the members of Events; a final class is called directly.
template <class Handler = Events>
class PushReader {
public:
    using Status = json::Status;

    explicit PushReader(Handler& events) : events_(events) {}

    // Reads as much of chunk as belongs to the value. Done: the value ended
    // (consumed() tells where); bytes after it are never looked at.
    Status feed(bytes::Bytes chunk);
    // The body has ended: a number at the very end completes there.
    Status finish();

    Status status() const { return status_; }
    // Bytes of the last chunk taken up to the end of the value.
    std::size_t consumed() const { return consumed_; }
    // Why the reader failed; empty otherwise.
    const std::string& error() const { return error_; }

private:
    enum class State : std::uint8_t {
        Value, ArrayFirst, ObjectFirst, Key, Colon, AfterValue,
        String, Escape, Unicode, Number, Literal,
    };
    enum class Num : std::uint8_t { Minus, Zero, Int, Dot, Frac, E, ESign, Exp };

    bool fail(std::string_view why);
    void endValue();
    bool beginString(bool isKey);
    void put(std::string_view bytes);
    void putRune(char32_t cp);
    void flushHigh();
    void endString();
    std::size_t stringRun(const std::uint8_t* p, std::size_t i, std::size_t n);
    bool numberByte(std::uint8_t c);
    bool numberComplete() const;

    bool openContainer(std::uint8_t c);
    void closeContainer(std::uint8_t c);
    void beginLiteral(const char* word, Scalar kind);
    void putUnit(char32_t u);

    // One step per state.
    bool expectValue(std::uint8_t c, std::size_t& i);   // Value, ArrayFirst
    bool expectKey(std::uint8_t c, std::size_t& i);     // ObjectFirst, Key
    bool expectColon(std::uint8_t c, std::size_t& i);
    bool afterValue(std::uint8_t c, std::size_t& i);
    bool stringBytes(const std::uint8_t* p, std::size_t& i, std::size_t n);
    bool escapeChar(std::uint8_t c, std::size_t& i);
    bool unicodeDigit(std::uint8_t c, std::size_t& i);
    bool numberChar(std::uint8_t c, std::size_t& i);
    bool literalChar(std::uint8_t c, std::size_t& i);

    Handler& events_;
    Status status_ = Status::NeedMore;
    State state_ = State::Value;
    std::vector<std::uint8_t> stack_;  // '{' or '['
    std::size_t consumed_ = 0;
    std::string error_;

    // String in progress.
    bool isKey_ = false;
    Capture capture_ = Capture::Skip;
    bool complete_ = true;
    std::string text_;
    std::uint8_t pending_[4]{};   // a UTF-8 sequence cut by the chunk's end
    std::uint8_t pendingLen_ = 0;
    char32_t high_ = 0;           // a high surrogate escape awaiting its pair
    char32_t unit_ = 0;           // \u digits read so far
    std::uint8_t unitDigits_ = 0;

    // Number or literal in progress.
    Num num_ = Num::Minus;
    const char* literal_ = nullptr;
    std::uint8_t literalPos_ = 0;
    Scalar literalKind_ = Scalar::Null;
};

}  // namespace platform::json

#include "platform/json/reader_impl.h"
