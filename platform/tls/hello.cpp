/*
 * Builds the ClientHello and reads the extension blocks of a ServerHello or HelloRetryRequest, all
 * from the one table kExtensions. writeClientHello writes the fixed fields, then walks the table
 * in order, asking each row's sent predicate whether to include it and letting its write function
 * fill the length-prefixed body. readExtensions goes the other way: it splits the incoming block
 * into type and body, looks each type up in the same table, and calls whichever reader the member
 * pointer names, so ServerHello and HelloRetryRequest share one decoding loop. offersGroup and
 * offersSignatureScheme check a server's choice against the same arrays that were sent.
 */
#include "platform/tls/hello.h"

#include <algorithm>

#include "platform/bytes/writer.h"
#include "platform/tls/engine.h"
#include "platform/tls/wire.h"

namespace platform::tls {
namespace {

using bytes::Reader;
using bytes::Writer;
using crypto::Buffer;
using namespace wire;

// These orders are both the order sent and the sets offersGroup and offersSignatureScheme accept,
// so removing an entry also makes a server's choice of it refused.
constexpr NamedGroup kGroups[] = {NamedGroup::X25519, NamedGroup::Secp256r1, NamedGroup::Secp384r1,
                                  NamedGroup::Secp521r1};
constexpr SignatureScheme kSignatureSchemes[] = {
    SignatureScheme::RsaPssRsaeSha256,    SignatureScheme::EcdsaSecp256r1Sha256, SignatureScheme::Ed25519,
    SignatureScheme::RsaPssRsaeSha384,    SignatureScheme::RsaPssRsaeSha512,     SignatureScheme::RsaPkcs1Sha256,
    SignatureScheme::RsaPkcs1Sha384,      SignatureScheme::RsaPkcs1Sha512,       SignatureScheme::EcdsaSecp384r1Sha384,
    SignatureScheme::EcdsaSecp521r1Sha512, SignatureScheme::RsaPkcs1Sha1,        SignatureScheme::EcdsaSha1,
};
// supported_versions lists 1.3 down to 1.0, while the legacy version field written by
// writeClientHello stays V12.
constexpr std::uint16_t kVersions[] = {V13, V12, V11, V10};
// The null compression method, the host_name name type, the OCSP status type and the uncompressed
// point format.
constexpr std::uint8_t kNoCompression = 0, kHostName = 0, kOcsp = 1, kUncompressedPoints = 0;

// One row per extension, in the order the ClientHello carries them. A row
// may be sent only sometimes, and may mean something in a ServerHello or a
// HelloRetryRequest; extensions with no reader there are passed over.
struct Extension {
    ExtensionType type;
    bool (*sent)(const HelloParams&);  // nullptr: always
    void (*write)(Writer&, const HelloParams&);
    bool (*inServerHello)(Reader&, ServerHelloExtensions&);
    bool (*inRetry)(Reader&, RetryExtensions&);
};

// Row order is the order the extensions appear on the wire.
const Extension kExtensions[] = {
    {ExtensionType::ServerName, [](const HelloParams& p) { return !p.serverName.empty(); },
     [](Writer& w, const HelloParams& p) {
         // A server_name list holding one host_name entry, each under its own 16-bit length.
         auto list = w.u16Block();
         w.u8(kHostName);
         auto name = w.u16Block();
         w.text(p.serverName);
     },
     nullptr, nullptr},
    {ExtensionType::StatusRequest, nullptr,
     [](Writer& w, const HelloParams&) {
         // An OCSP status request with empty responder-id and request-extension lists, each a zero
         // 16-bit length.
         w.u8(kOcsp);
         w.u16(0);  // no responder ids
         w.u16(0);  // no request extensions
     },
     nullptr, nullptr},
    {ExtensionType::SupportedGroups, nullptr,
     [](Writer& w, const HelloParams&) {
         auto list = w.u16Block();
         for (auto g : kGroups) w.u16(raw(g));
     },
     nullptr, nullptr},
    {ExtensionType::EcPointFormats, nullptr,
     [](Writer& w, const HelloParams&) {
         // The point-format list offers only uncompressed points.
         auto list = w.u8Block();
         w.u8(kUncompressedPoints);
     },
     nullptr, nullptr},
    {ExtensionType::SignatureAlgorithms, nullptr,
     [](Writer& w, const HelloParams&) {
         auto list = w.u16Block();
         for (auto s : kSignatureSchemes) w.u16(raw(s));
     },
     nullptr, nullptr},
    {ExtensionType::RenegotiationInfo, nullptr,
     [](Writer& w, const HelloParams&) { auto empty = w.u8Block(); },
     [](Reader& data, ServerHelloExtensions& out) {
         Reader rc;
         // A malformed body sets renegotiationOk false but still returns true, so the rest of the
         // block is decoded and the caller decides; with no such extension the field keeps its
         // default of true.
         out.renegotiationOk = data.readU8Prefixed(rc) && rc.empty() && data.empty();
         return true;
     },
     nullptr},
    {ExtensionType::SignedCertificateTimestamp, nullptr, [](Writer&, const HelloParams&) {}, nullptr, nullptr},
    {ExtensionType::SupportedVersions, nullptr,
     [](Writer& w, const HelloParams&) {
         auto list = w.u8Block();
         for (auto v : kVersions) w.u16(v);
     },
     [](Reader& data, ServerHelloExtensions& out) { return data.readU16(out.selectedVersion) && data.empty(); },
     nullptr},
    {ExtensionType::Cookie, [](const HelloParams& p) { return !p.cookie.empty(); },
     [](Writer& w, const HelloParams& p) {
         // The cookie from a HelloRetryRequest is echoed back unchanged under a 16-bit length.
         auto c = w.u16Block();
         w.bytes(p.cookie);
     },
     nullptr,
     [](Reader& data, RetryExtensions& out) {
         Reader c;
         // An empty or truncated cookie makes the whole retry block fail to decode.
         if (!data.readU16Prefixed(c) || c.empty()) return false;
         out.cookie.assign(c.rest().begin(), c.rest().end());
         return true;
     }},
    {ExtensionType::KeyShare, nullptr,
     [](Writer& w, const HelloParams& p) {
         // The key_share list always carries exactly one entry: the group and the public key under
         // a 16-bit length.
         auto list = w.u16Block();
         w.u16(p.shareGroup);
         auto key = w.u16Block();
         w.bytes(p.sharePublic);
     },
     [](Reader& data, ServerHelloExtensions& out) {
         // A ServerHello key_share is either a group alone, which leaves shareKey empty, or a
         // group plus one length-prefixed key with nothing after it.
         if (!data.readU16(out.shareGroup)) return false;
         if (data.empty()) return true;
         Reader k;
         if (!data.readU16Prefixed(k) || !data.empty()) return false;
         // shareKey is a view into the received message, so that message must outlive out.
         out.shareKey = k.rest();
         return true;
     },
     [](Reader& data, RetryExtensions& out) { return data.readU16(out.group) && data.empty(); }},
};

// A linear search; a type not in the table gives nullptr and its body is skipped by
// readExtensions.
const Extension* findExtension(std::uint16_t type) {
    for (const auto& e : kExtensions)
        if (raw(e.type) == type) return &e;
    return nullptr;
}

// Calls read for each extension in the block that has a reader.
template <class Out, class Read>
bool readExtensions(Reader exts, Out& out, Read reader) {
    while (!exts.empty()) {
        std::uint16_t type = 0;
        Reader data;
        // A truncated type or length, or a body longer than what remains, fails the whole block.
        if (!exts.readU16(type) || !exts.readU16Prefixed(data)) return false;
        const Extension* e = findExtension(type);
        // The member pointer picks inServerHello or inRetry; a row with no reader for this message
        // is passed over like an unknown type. A repeated extension is read again, and its later
        // value overwrites the earlier one.
        auto read = e ? e->*reader : nullptr;
        if (read && !read(data, out)) return false;
    }
    return true;
}

}  // namespace

std::optional<Buffer> writeClientHello(const HelloParams& p) {
    Writer m;
    m.u8(raw(HandshakeType::ClientHello));
    auto body = m.u24Block();
    m.u16(V12);
    // The random and session id are written as given; their lengths are up to the caller.
    m.bytes(p.random);
    {
        auto sid = m.u8Block();
        m.bytes(p.sessionId);
    }
    {
        auto suites = m.u16Block();
        for (auto id : offeredCipherSuites()) m.u16(id);
    }
    {
        auto methods = m.u8Block();
        m.u8(kNoCompression);
    }
    {
        auto exts = m.u16Block();
        for (const auto& e : kExtensions) {
            // A row with no sent predicate is always written.
            if (e.sent && !e.sent(p)) continue;
            m.u16(raw(e.type));
            auto data = m.u16Block();
            e.write(m, p);
        }
    }
    // The body length is patched in before ok() is checked; a length too big for its field, say a
    // server name longer than 65535 bytes, makes ok() false and the whole message is dropped.
    body.close();
    if (!m.ok()) return std::nullopt;
    return m.take();
}

bool readServerHelloExtensions(Reader exts, ServerHelloExtensions& out) {
    return readExtensions(exts, out, &Extension::inServerHello);
}

bool readRetryExtensions(Reader exts, RetryExtensions& out) { return readExtensions(exts, out, &Extension::inRetry); }

bool offersGroup(std::uint16_t group) {
    return std::any_of(std::begin(kGroups), std::end(kGroups), [&](NamedGroup g) { return raw(g) == group; });
}

bool offersSignatureScheme(std::uint16_t scheme) {
    return std::any_of(std::begin(kSignatureSchemes), std::end(kSignatureSchemes),
                       [&](SignatureScheme s) { return raw(s) == scheme; });
}

}  // namespace platform::tls
