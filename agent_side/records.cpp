/*
 * Turns a request body into CheckCertsRequest through an event-driven JSON reader, and writes
 * CheckCertsResponse and the log text back out. Impl receives the reader's callbacks: each key
 * sets `next`, the slot the following value binds to, and each object that binds pushes a Frame so
 * that later keys are read against the right record. Values that bind to nothing are read but not
 * kept, with their nesting counted in skipDepth. A value of the wrong type latches typeError,
 * after which every callback returns at once while the reader still checks the syntax to the end.
 * toJson writes members by hand into one string reserved from encodedSizeGuess.
 */
#include "agent_side/records.h"

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/bytes/utf8.h"

namespace pagent {
namespace {

using platform::json::Capture;
using platform::json::Scalar;

// Key match under simple case folding. The keys are ASCII; the only other
// character folding onto one of their letters is U+017F, onto 's'.
bool keyMatches(std::string_view key, std::string_view want) {
    // Fast path for an exact key. The loop then folds one decoded code point of key per character
    // of want, so "PORTS" or "hoſt" match, while "hosts" fails the final length check with i at 4
    // of 5.
    if (key == want) return true;
    std::size_t i = 0;
    for (char w : want) {
        if (i >= key.size()) return false;
        char32_t cp;
        const std::size_t len = platform::bytes::decodeRune(key, i, cp);
        // A zero length from decodeRune ends the match as false.
        if (len == 0) return false;
        i += len;
        if (cp == 0x17F) cp = 's';
        if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
        if (cp != static_cast<char32_t>(w)) return false;
    }
    return i == key.size();
}

// What the next value is bound to.
enum class Slot { Top, Ports, Endpoint, Host, Port, Skip };
// The record a container being read stands for.
enum class Frame { Top, Ports, Endpoint };

}  // namespace

struct CheckCertsRequestBinder::Impl final : platform::json::Events {
    platform::json::PushReader<Impl> reader{*this};
    CheckCertsRequest request;
    bool typeError = false;
    Slot next = Slot::Top;
    std::size_t skipDepth = 0;  // open containers inside a skipped value
    // At most three deep: only Top, Ports and Endpoint objects push a frame, and an object under
    // host, port or a skipped key never does.
    Frame frames[3]{};
    std::size_t frameCount = 0;
    std::string entryKey;
    // Set at the start of each endpoint object and used only while that frame is open; std::map
    // nodes do not move as other entries are inserted.
    CheckCertsRequestHostPort* endpoint = nullptr;

    bool skipping() const { return typeError || skipDepth > 0; }

    void mismatch() { typeError = true; }

    // The entry under entryKey, empty: a repeated key replaces the earlier
    // entry. Keys often come in order, so the end is tried first.
    CheckCertsRequestHostPort& freshEntry() {
        auto& m = request.Ports;
        // Example: keys "a" then "b" both take the hinted append. "b" then "a" finds "a" by
        // lookup, and a second "a" resets it to empty.
        if (m.empty() || m.rbegin()->first < entryKey)
            return m.emplace_hint(m.end(), std::move(entryKey), CheckCertsRequestHostPort{})->second;
        auto& slot = m[entryKey];
        slot = {};
        return slot;
    }

    Capture stringStart(bool isKey) override {
        if (skipping()) return Capture::Skip;
        // Entry keys under "ports" become map keys and are captured whole. Other keys are only
        // compared with short names, so a short capture suffices and a longer key arrives
        // incomplete.
        if (isKey) return frames[frameCount - 1] == Frame::Ports ? Capture::Full : Capture::Short;
        // Only host and port strings are kept; every other string value is read but not stored, so
        // a skipped member does not hold memory in step with its length.
        return next == Slot::Host || next == Slot::Port ? Capture::Full : Capture::Skip;
    }

    void key(std::string& text, bool complete) override {
        if (skipping()) return;
        switch (frames[frameCount - 1]) {
        case Frame::Top:
            // An incomplete key was longer than the capture, so it cannot be "ports".
            next = complete && keyMatches(text, "ports") ? Slot::Ports : Slot::Skip;
            break;
        case Frame::Ports:
            // The swap takes the key text without copying it.
            entryKey.swap(text);
            next = Slot::Endpoint;
            break;
        case Frame::Endpoint:
            next = !complete ? Slot::Skip
                   : keyMatches(text, "host") ? Slot::Host
                   : keyMatches(text, "port") ? Slot::Port
                                              : Slot::Skip;
            break;
        }
    }

    void string(std::string& text, bool) override {
        if (skipping()) return;
        // A second "host" in the same endpoint replaces the first.
        if (next == Slot::Host) endpoint->Host.swap(text);
        else if (next == Slot::Port) endpoint->Port.swap(text);
        else if (next != Slot::Skip) mismatch();
    }

    // Example: "ports":null after a bound "ports" object drops its entries, "a":null binds an
    // empty endpoint under "a", and "host":null leaves Host as it was.
    void scalar(Scalar kind) override {
        if (skipping()) return;
        // Numbers and booleans bind to no field, so any of them outside a skipped member is a type
        // error, as in "host":443.
        if (kind != Scalar::Null) {
            if (next != Slot::Skip) mismatch();
            return;
        }
        // null: no change, except that it removes the map or makes an empty endpoint
        if (next == Slot::Ports) request.Ports.clear();
        else if (next == Slot::Endpoint) freshEntry();
    }

    void beginObject() override {
        if (typeError) return;
        // A skipped container only counts its depth, so that its matching end is recognised;
        // arrays share the same counter.
        if (skipDepth > 0 || next == Slot::Skip) {
            ++skipDepth;
            return;
        }
        switch (next) {
        // next starts as Top, so only the outermost object pushes Top. A top-level string, number
        // or array is a type error, and a top-level null binds an empty request.
        case Slot::Top: frames[frameCount++] = Frame::Top; break;
        case Slot::Ports: frames[frameCount++] = Frame::Ports; break;
        case Slot::Endpoint:
            endpoint = &freshEntry();
            frames[frameCount++] = Frame::Endpoint;
            break;
        // An object for host or port is a type error.
        default: mismatch();
        }
    }

    void endObject() override {
        if (typeError) return;
        if (skipDepth > 0) {
            --skipDepth;
            return;
        }
        // The next event is a key or another end, so the stale `next` is never read for a value.
        --frameCount;
    }

    void beginArray() override {
        if (typeError) return;
        if (skipDepth > 0 || next == Slot::Skip) {
            ++skipDepth;
            return;
        }
        // No field of the request is an array, so "ports":[] is a type error.
        mismatch();
    }

    void endArray() override {
        if (typeError) return;
        // Only skipped arrays are ever counted, since an array anywhere else has already latched
        // typeError.
        --skipDepth;
    }
};

CheckCertsRequestBinder::CheckCertsRequestBinder() : impl_(std::make_unique<Impl>()) {}
CheckCertsRequestBinder::~CheckCertsRequestBinder() = default;

Feed CheckCertsRequestBinder::feed(platform::bytes::Bytes chunk) {
    using S = platform::json::Status;
    switch (impl_->reader.feed(chunk)) {
    case S::NeedMore: return Feed::NeedMore;
    // A type error seen by the end of the value turns Done into Failed, so the caller can stop
    // reading.
    case S::Done: return impl_->typeError ? Feed::Failed : Feed::Done;
    case S::Failed: break;
    }
    return Feed::Failed;
}

std::size_t CheckCertsRequestBinder::consumed() const { return impl_->reader.consumed(); }

platform::Result<CheckCertsRequest> CheckCertsRequestBinder::finish() {
    using S = platform::json::Status;
    // A syntax error is reported ahead of a type error, since the reader keeps parsing after
    // typeError is set.
    if (impl_->reader.finish() != S::Done) return platform::fail("json: " + impl_->reader.error());
    if (impl_->typeError) return platform::fail("json: cannot bind value: wrong type");
    return std::move(impl_->request);
}

platform::Result<CheckCertsRequest> bindCheckCertsRequest(std::string_view body) {
    CheckCertsRequestBinder b;
    // The feed status is not checked here, because finish reports both an incomplete body and a
    // type error.
    b.feed(platform::bytes::asBytes(body));
    return b.finish();
}

namespace {

// About the encoded length: texts with room for a few escapes, members and
// times at their usual length. A long reply is then copied once or not at
// all while it is built, instead of at each doubling.
std::size_t encodedSizeGuess(const CheckCertsResponse& resp) {
    // Example: one port with key "a", host "h", port "443" and one cert with 1,000 characters of
    // text gives fixed 128 + 96 + 160 = 384 and texts 1,005, so 384 + 1,005 + 62 = 1,451 bytes.
    std::size_t texts = 0, fixed = 128;
    for (const auto& [key, hp] : resp.Ports) {
        texts += key.size() + hp.Host.size() + hp.Port.size() + hp.Status.size() + hp.ErrorMsg.size();
        fixed += 96;
        for (const auto& ci : hp.Certs) {
            texts += ci.ErrorMsg.size() + ci.CertInfo.size() + ci.Issuer.size() + ci.Subject.size();
            fixed += 160;
        }
    }
    return fixed + texts + texts / 16;
}

}  // namespace

platform::Result<std::string> toJson(const CheckCertsResponse& resp) {
    using platform::json::appendString;
    using platform::json::appendTime;
    std::string out;
    out.reserve(encodedSizeGuess(resp));
    auto member = [&](std::string_view key, std::string_view value, bool omitEmpty) {
        if (omitEmpty && value.empty()) return;
        // The comma is decided from the last byte written, because any earlier member may have
        // been left out. out is never empty here, since '{' is written first.
        if (out.back() != '{') out.push_back(',');
        appendString(out, key);
        out.push_back(':');
        appendString(out, value);
    };
    out.push_back('{');
    member("status", resp.Status, false);
    out.append(",\"serverTime\":");
    // A time that cannot be written ends the whole reply with that error.
    TRY(appendTime(out, resp.ServerTime));
    out.append(",\"ports\":{");
    bool firstPort = true;
    for (const auto& [key, hp] : resp.Ports) {
        if (!firstPort) out.push_back(',');
        firstPort = false;
        appendString(out, key);
        out.append(":{");
        member("host", hp.Host, true);
        member("port", hp.Port, true);
        member("status", hp.Status, true);
        member("errorMsg", hp.ErrorMsg, true);
        // Every member before "certs" may have been omitted, so it too checks before adding a
        // comma.
        if (out.back() != '{') out.push_back(',');
        out.append("\"certs\":[");
        bool firstCert = true;
        for (const auto& ci : hp.Certs) {
            if (!firstCert) out.push_back(',');
            firstCert = false;
            out.push_back('{');
            member("errorMsg", ci.ErrorMsg, true);
            member("certInfo", ci.CertInfo, true);
            if (out.back() != '{') out.push_back(',');
            out.append("\"notBefore\":");
            TRY(appendTime(out, ci.NotBefore));
            out.append(",\"notAfter\":");
            TRY(appendTime(out, ci.NotAfter));
            out.append(ci.IsCA ? ",\"isCA\":true" : ",\"isCA\":false");
            member("issuer", ci.Issuer, true);
            member("subject", ci.Subject, true);
            out.push_back('}');
        }
        out.append("]}");
    }
    // Closes the ports object and the outer object.
    out.append("}}");
    return out;
}

std::string logText(const CheckCertsRequest& req) {
    // Keys and values are written unescaped, in map key order. For {"a":{"host":"h","port":"443"}}
    // the text is &{map[a:{h 443}]}.
    std::string out = "&{map[";
    bool first = true;
    for (const auto& [key, hp] : req.Ports) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(key).append(":{").append(hp.Host).append(" ").append(hp.Port).append("}");
    }
    out.append("]}");
    return out;
}

}  // namespace pagent
