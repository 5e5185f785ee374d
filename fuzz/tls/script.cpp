/*
 * Turns fuzz input into a Script and drives a client Engine with it: either raw bytes fed in
 * input-chosen pieces, or a scripted server. Server reads the engine's ClientHello and takes
 * version, suite, group, leaf certificate and scheme from the header bytes. It then plays a TLS
 * 1.3 or 1.2 flight sequence, building units, mutating them, framing them into records and feeding
 * them at the script's read size. It keeps its own transcript and derives keys and Finished values
 * with the shared FuzzProvider functions, so an unmutated script can complete. `encode` lays a
 * Script out in the byte positions `decode` reads.
 */
#include "fuzz/tls/script.h"

#include <algorithm>
#include <optional>

#include "fuzz/tls/certs.h"
#include "fuzz/tls/fuzz_crypto.h"
#include "platform/bytes/reader.h"
#include "platform/bytes/writer.h"
#include "platform/tls/handshake.h"
#include "platform/tls/keyschedule.h"
#include "platform/tls/record.h"
#include "platform/tls/suites.h"
#include "platform/tls/tls13.h"
#include "platform/tls/wire.h"
#include "tests/support/framing.h"

namespace fuzztls {
namespace {

namespace tls = platform::tls;
using platform::bytes::Reader;
using platform::bytes::Writer;
using tls::Kx;
using tls::Protection;
using tls::Status;
using tls::Suite;
using namespace tls::wire;

// The header takes bytes 0..9 as `decode` reads them. Each mutation is five bytes (message,
// two-byte offset, op, value). At most 64 mutations are read, and message indices are taken modulo
// 16 slots.
constexpr std::size_t kHeaderBytes = 10, kMutationBytes = 5, kMaxMutations = 64, kMessageSlots = 16;

// The script's group byte picks from these modulo 4.
constexpr NamedGroup kGroups[] = {NamedGroup::X25519, NamedGroup::Secp256r1, NamedGroup::Secp384r1,
                                  NamedGroup::Secp521r1};
// The offered schemes, then two that are not.
constexpr std::uint16_t kSchemes[] = {0x0804, 0x0403, 0x0807, 0x0805, 0x0806, 0x0401, 0x0501,
                                      0x0601, 0x0503, 0x0603, 0x0201, 0x0203, 0x0809, 0x0000};
constexpr std::uint8_t kWarning = raw(AlertLevel::Warning);

// Bytes past the end read as 0, so any input decodes; a one-byte input leaves every other field at
// 0.
std::uint8_t byteAt(Bytes in, std::size_t i) { return i < in.size() ? in[i] : 0; }

// Every version that is not 1.1, 1.2 or 1.3 maps to 1.0; Raw never reaches a Server.
std::uint16_t versionNumber(Version v) {
    switch (v) {
        case Version::Tls13: return V13;
        case Version::Tls12: return V12;
        case Version::Tls11: return V11;
        default: return V10;
    }
}

// One thing the server sends: a handshake message, or a whole alert or
// change_cipher_spec body.
struct Unit {
    ContentType type;
    Buffer bytes;
};

// The cut each script framing byte picks, by value % 5.
constexpr build::Framing kFramings[] = {build::Framing::OwnRecords, build::Framing::OneRecord,
                                        build::Framing::CutInTwo, build::Framing::OneByte,
                                        build::Framing::FixedSize};

// The units as records under p: runs of handshake messages cut as framing
// says (FixedSize into records of framing / 5 + 1 bytes), every other unit
// in a record of its own.
Buffer frame(const std::vector<Unit>& units, Protection& p, std::uint8_t framing) {
    // The framing byte picks both the mode and the fixed record size. For example, 39 gives 39 % 5
    // = 4, FixedSize, and 39 / 5 + 1 = 8 bytes per record; 37 gives CutInTwo, and its size 8 goes
    // unused.
    const build::Framing mode = kFramings[framing % std::size(kFramings)];
    const std::size_t fixed = framing / std::size(kFramings) + 1;
    Buffer out;
    Buffer run;
    std::vector<std::size_t> sizes;
    // Seals the pending run of handshake messages. `cutRecords` gets the message sizes and reports
    // each record as an offset and length into `run`. The run is then emptied for the next group.
    auto flush = [&] {
        build::cutRecords(sizes, mode, fixed, [&](std::size_t from, std::size_t n) {
            Writer(out).bytes(p.seal(raw(ContentType::Handshake), Bytes(run).subspan(from, n)));
        });
        run.clear();
        sizes.clear();
    };
    for (const auto& u : units) {
        if (u.type == ContentType::Handshake) {
            Writer(run).bytes(u.bytes);
            sizes.push_back(u.bytes.size());
            continue;
        }
        // Flushing before each alert or change_cipher_spec keeps records in the order the units
        // were given.
        flush();
        Writer(out).bytes(p.seal(raw(u.type), u.bytes));
    }
    // Sends any handshake messages that remain after the last non-handshake unit.
    flush();
    return out;
}

// The handshake messages of the plaintext handshake records up to the
// change_cipher_spec after them.
std::vector<Buffer> plainMessages(Bytes wire) {
    Buffer all;
    for (const auto& rec : build::records(wire)) {
        // A change_cipher_spec seen before any handshake data is skipped. One seen after some data
        // means the following records are encrypted, so collection stops there.
        if (rec.type == raw(ContentType::ChangeCipherSpec)) {
            if (!all.empty()) break;
            continue;  // the one before a second ClientHello
        }
        if (rec.type == raw(ContentType::Handshake)) Writer(all).bytes(rec.body);
    }
    std::vector<Buffer> out;
    Reader r(all);
    while (!r.empty()) {
        std::uint8_t type = 0;
        Reader body;
        // A truncated last message ends the list; the whole messages before it are kept.
        if (!r.readU8(type) || !r.readU24Prefixed(body)) break;
        // Rebuilt with its four-byte header, so each entry is the whole message as the transcript
        // hashes it.
        out.push_back(tls::handshakeMessage(static_cast<HandshakeType>(type), body.rest()));
    }
    return out;
}

// What the server takes from a ClientHello.
struct Hello {
    Buffer whole, random, sessionId, share;
};

// Parses the fixed ClientHello fields and keeps the random, the session id and the key of the
// key_share extension's first entry; other extensions are skipped, and a later key_share
// overwrites an earlier one. Any malformed field yields no Hello.
std::optional<Hello> readHello(Bytes message) {
    Hello h;
    h.whole.assign(message.begin(), message.end());
    Reader r(message), body, sid, suites, methods, exts;
    std::uint8_t type = 0;
    std::uint16_t legacy = 0;
    Bytes random;
    if (!r.readU8(type) || type != raw(HandshakeType::ClientHello) || !r.readU24Prefixed(body)) return std::nullopt;
    if (!body.readU16(legacy) || !body.readBytes(kRandomSize, random) || !body.readU8Prefixed(sid) ||
        !body.readU16Prefixed(suites) || !body.readU8Prefixed(methods) || !body.readU16Prefixed(exts))
        return std::nullopt;
    h.random.assign(random.begin(), random.end());
    h.sessionId.assign(sid.rest().begin(), sid.rest().end());
    while (!exts.empty()) {
        std::uint16_t extType = 0, group = 0;
        Reader data, list, key;
        if (!exts.readU16(extType) || !exts.readU16Prefixed(data)) return std::nullopt;
        // Reading `data` already moved `exts` past this extension, so skipping needs nothing more.
        if (extType != raw(ExtensionType::KeyShare)) continue;
        if (!data.readU16Prefixed(list) || !list.readU16(group) || !list.readU16Prefixed(key)) return std::nullopt;
        h.share.assign(key.rest().begin(), key.rest().end());
    }
    return h;
}

// The offered suites the version allows, by number: the same on every
// processor, whatever order the ClientHello gives them in.
std::vector<std::uint16_t> suitesFor(std::uint16_t version) {
    std::vector<std::uint16_t> fit;
    for (std::uint16_t id : tls::offeredCipherSuites()) {
        const Suite* s = tls::findSuite(id);
        // TLS 1.3 takes only TLS 1.3 suites. Earlier versions take the rest, but suites marked TLS
        // 1.2-only only when the version is 1.2.
        if (version == V13 ? s->kx == Kx::TLS13 : s->kx != Kx::TLS13 && (!s->tls12only || version == V12))
            fit.push_back(id);
    }
    std::sort(fit.begin(), fit.end());
    return fit;
}

void extension(Writer& w, std::uint16_t type, Bytes data) {
    w.u16(type);
    // The length prefix is filled in when `b` leaves scope, as the braced blocks elsewhere also
    // rely on.
    auto b = w.u16Block();
    w.bytes(data);
}

class Server {
public:
    Server(const Script& sc, tls::Engine& engine, Bytes clientHello) : sc_(sc), engine_(engine) {
        version_ = versionNumber(sc.version);
        group_ = raw(kGroups[sc.group % std::size(kGroups)]);
        auto fit = suitesFor(version_);
        // The suite byte indexes the sorted fitting suites modulo their count, so any byte picks a
        // valid suite.
        suite_ = tls::findSuite(fit[sc.suite % fit.size()]);
        if (sc.leaf) {
            // A nonzero leaf byte picks a fixture as (leaf - 1) % 5, e.g. 7 gives 1, P256; zero
            // picks by key exchange.
            leaf_ = static_cast<Fixture>((sc.leaf - 1) % kFixtures);
        } else {
            leaf_ = suite_->kx == Kx::ECDHE_ECDSA ? Fixture::P256 : Fixture::Rsa;
        }
        // A nonzero scheme byte picks from `kSchemes` as (scheme - 1) % 14, so it can name a
        // scheme that does not fit the leaf; zero takes the leaf's own scheme.
        scheme_ = sc.scheme ? kSchemes[(sc.scheme - 1) % std::size(kSchemes)] : schemeFor(leaf_);
        // Below TLS 1.2 the legacy pseudo-schemes replace any choice: any leaf but Rsa gets the
        // ECDSA one.
        if (version_ < V12) scheme_ = leaf_ == Fixture::Rsa ? crypto::kLegacyRsaMd5Sha1 : crypto::kLegacyEcdsaSha1;
        auto records = build::records(clientHello);
        // Only the engine's first record is read as the ClientHello; if it is missing or
        // malformed, `hello_` stays empty and `play()` sends nothing.
        if (!records.empty()) hello_ = readHello(records.front().body);
    }

    void play() {
        if (!hello_) return;
        // The transcript starts with the ClientHello exactly as the client sent it.
        transcript_ = hello_->whole;
        if (version_ == V13) {
            play13();
        } else {
            play12();
        }
    }

    // `run()` moves the engine's last step out of here after `play()`.
    tls::Step& step() { return step_; }

private:
    static std::uint16_t schemeFor(Fixture f) {
        switch (f) {
            case Fixture::P256: return raw(SignatureScheme::EcdsaSecp256r1Sha256);
            case Fixture::P384: return raw(SignatureScheme::EcdsaSecp384r1Sha384);
            case Fixture::Ed25519: return raw(SignatureScheme::Ed25519);
            default: return raw(SignatureScheme::RsaPssRsaeSha256);
        }
    }
    bool has(Option o) const { return (sc_.options & o) != 0; }

    // The next unit as sent: the script's mutations for its index applied.
    Buffer mutate(Buffer m, bool handshake) {
        // Every unit sent, alerts and change_cipher_spec included, takes the next index. A
        // mutation applies where message % 16 equals that index, e.g. message 19 hits the fourth
        // unit; units from the seventeenth on are never mutated.
        const std::size_t index = count_++;
        for (const auto& mu : sc_.mutations) {
            // Empty units are skipped, which also keeps the `% m.size()` below from dividing by
            // zero.
            if (mu.message % kMessageSlots != index || m.empty()) continue;
            const std::size_t head = handshake ? kHandshakeHeader : 0;
            switch (mu.op) {
                // A zero value would change nothing, so it flips 0x80 instead.
                case Op::Xor: m[mu.offset % m.size()] ^= mu.value ? mu.value : 0x80; break;
                case Op::Set: m[mu.offset % m.size()] = mu.value; break;
                case Op::Cut:
                case Op::Insert: {
                    if (m.size() < head) break;
                    // Cut and Insert never fall inside the handshake header. For a 40-byte
                    // message, offset 100 gives 4 + 100 % 37 = 30, so Cut keeps 30 bytes.
                    auto at = static_cast<std::ptrdiff_t>(head + mu.offset % (m.size() - head + 1));
                    if (mu.op == Op::Cut) {
                        m.erase(m.begin() + at, m.end());
                    } else {
                        m.insert(m.begin() + at, mu.value);
                    }
                    if (handshake && m.size() >= head) {  // the header still tells the length
                        std::size_t n = m.size() - head;
                        // Rewrites the 24-bit length after the type byte, so a Cut or Insert
                        // leaves the message well framed with an altered body; Xor and Set can
                        // still hit the header.
                        m[1] = static_cast<std::uint8_t>(n >> 16);
                        m[2] = static_cast<std::uint8_t>(n >> 8);
                        m[3] = static_cast<std::uint8_t>(n);
                    }
                    break;
                }
            }
        }
        return m;
    }

    // A handshake message as sent, added to the transcript unless told.
    Unit message(HandshakeType type, Bytes body, bool hashed = true) {
        // The transcript takes the bytes as sent, mutations included.
        Unit u{ContentType::Handshake, mutate(tls::handshakeMessage(type, body), true)};
        // Unhashed messages such as HelloRequest stay out of the server's transcript.
        if (hashed) Writer(transcript_).bytes(u.bytes);
        return u;
    }
    Unit alert() { return {ContentType::Alert, mutate(Buffer{kWarning, UnrecognizedName}, false)}; }
    Unit changeCipherSpec() { return {ContentType::ChangeCipherSpec, mutate(Buffer{kChangeCipherSpecMessage}, false)}; }

    // Feeds wire to the engine in the script's read size; what the engine
    // sends in answer is kept in answer_.
    bool send(Bytes wire) {
        answer_.clear();
        // A read size of 0 feeds the whole wire at once; max(…, 1) keeps the step nonzero. A read
        // size of 7 over 30 bytes feeds 7, 7, 7, 7, 2.
        const std::size_t piece = sc_.readSize ? sc_.readSize : std::max<std::size_t>(wire.size(), 1);
        // Feeding stops as soon as the engine leaves NeedMore; `answer_` holds only what this call
        // drew from the engine.
        for (std::size_t at = 0; at < wire.size() && step_.status == Status::NeedMore; at += piece) {
            step_ = engine_.feed(wire.subspan(at, std::min(piece, wire.size() - at)));
            Writer(answer_).bytes(step_.send);
        }
        // The caller goes on to its next flight only while the engine still waits for more.
        return step_.status == Status::NeedMore;
    }
    // The last flight, cut short when the script says so.
    void sendLast(Buffer wire) {
        // Dropping the last byte leaves the final record incomplete, so the engine waits and
        // `run()`'s end of stream decides the outcome.
        if (has(CutShort) && !wire.empty()) wire.pop_back();
        send(wire);
    }

    Buffer certificateBody(bool tls13) {
        Writer w;
        if (tls13) w.u8(0);  // no request context
        auto list = w.u24Block();
        auto one = [&](Fixture f) {
            {
                auto cert = w.u24Block();
                w.bytes(fixtureCertificate(f));
            }
            if (tls13) w.u16(0);  // no extensions
        };
        one(leaf_);
        // extra % 4 more certificates follow the leaf, from fixture extra / 4 on; extra 9 adds
        // one, fixture 2, P384.
        for (std::size_t i = 0; i < sc_.extra % 4u; ++i) one(static_cast<Fixture>((sc_.extra / 4u + i) % kFixtures));
        list.close();
        return w.take();
    }

    Buffer signature(Bytes signedContent) {
        Buffer sig = signatureFor(scheme_, signedContent);
        // Flipping one bit of the first byte makes the signature differ from what `verify`
        // recomputes.
        if (has(BadSignature)) sig[0] ^= 1;
        return sig;
    }

    Buffer serverShare() {
        auto ks = keys_.generateKeyShare(group_);
        // The share comes from the server's own provider; a failure leaves it empty.
        return ks ? (*ks)->publicKey() : Buffer{};
    }

    // A TLS 1.3 ServerHello or HelloRetryRequest body: supported_versions,
    // then the given extensions.
    Buffer hello13(Bytes random, Bytes extensions) const {
        Writer w;
        // The legacy version field stays 1.2; the real version goes only in supported_versions,
        // followed by the caller's extensions.
        w.u16(V12);
        w.bytes(random);
        {
            auto sid = w.u8Block();
            w.bytes(hello_->sessionId);
        }
        w.u16(suite_->id);
        w.u8(0);
        auto exts = w.u16Block();
        const std::uint8_t v13[] = {V13 >> 8, V13 & 0xFF};
        extension(w, raw(ExtensionType::SupportedVersions), v13);
        w.bytes(extensions);
        exts.close();
        return w.take();
    }

    void play13() {
        // Any group but X25519 forces a HelloRetryRequest naming that group; an X25519 retry,
        // asked for by option, carries a cookie instead.
        const bool retry = group_ != raw(NamedGroup::X25519) || has(HelloRetry);
        Protection clear;
        clear.version = V12;
        std::vector<Unit> flight;
        if (has(WarningAlerts)) flight.push_back(alert());
        Buffer clientShare = hello_->share;
        if (retry) {
            Writer exts;
            if (group_ != raw(NamedGroup::X25519)) {
                const std::uint8_t g[] = {static_cast<std::uint8_t>(group_ >> 8), static_cast<std::uint8_t>(group_)};
                extension(exts, raw(ExtensionType::KeyShare), g);
            }
            if (has(Cookie) || group_ == raw(NamedGroup::X25519)) {
                Writer cookie;
                {
                    auto value = cookie.u16Block();
                    if (has(LongCookie)) {
                        cookie.bytes(Buffer(kLongCookie, 'c'));
                    } else {
                        cookie.text("cookie");
                    }
                }
                extension(exts, raw(ExtensionType::Cookie), cookie.data());
            }
            Buffer hrr = hello13(kHelloRetryRandom, exts.data());
            // RFC 8446 section 4.4.1: the first ClientHello enters as its hash.
            Buffer first = crypto::digest(suite_->prf, transcript_);
            // The transcript restarts as a message_hash of the first ClientHello, before the retry
            // request is appended.
            transcript_ = tls::handshakeMessage(HandshakeType::MessageHash, first);
            flight.push_back(message(HandshakeType::ServerHello, hrr));
            if (has(ChangeCipherSpecs)) flight.push_back(changeCipherSpec());
            // The retry flight goes out in the clear; if the engine is no longer waiting, the
            // script ends.
            if (!send(frame(flight, clear, sc_.framing))) return;
            flight.clear();
            if (has(WarningAlerts)) flight.push_back(alert());
            auto answer = plainMessages(answer_);
            if (answer.empty()) return;
            // The second ClientHello joins the transcript, and its key share replaces the first
            // one for the secret below.
            auto second = readHello(answer.front());
            if (!second) return;
            Writer(transcript_).bytes(second->whole);
            clientShare = second->share;
        }
        Buffer share = serverShare();
        {
            Writer exts, ks;
            ks.u16(group_);
            {
                auto key = ks.u16Block();
                ks.bytes(share);
            }
            extension(exts, raw(ExtensionType::KeyShare), ks.data());
            if (has(MoreExtensions)) extension(exts, kExtendedMasterSecret, {});
            // The ServerHello random is fixed at 0x42 bytes, so runs repeat exactly.
            flight.push_back(message(HandshakeType::ServerHello, hello13(Buffer(kRandomSize, 0x42), exts.data())));
        }
        if (has(ChangeCipherSpecs)) flight.push_back(changeCipherSpec());
        // The clear flight is framed now but held in `wire`, to go out in one send with the
        // encrypted flight.
        Buffer wire = frame(flight, clear, sc_.framing);
        flight.clear();

        const crypto::Hash h = suite_->prf;
        // `sharedSecret` of the client's and server's values equals what the client's key share
        // derives. The server traffic secret then takes the transcript hash through ServerHello.
        Buffer handshakeSecret = tls::tls13HandshakeSecret(h, sharedSecret(group_, clientShare, share));
        Buffer serverSecret =
            tls::expandLabel(h, handshakeSecret, "s hs traffic", crypto::digest(h, transcript_), crypto::hashSize(h));
        Protection keys = tls::tls13Keys(*suite_, serverSecret);

        {
            Writer ee;
            auto exts = ee.u16Block();
            if (has(MoreExtensions)) extension(ee, raw(ExtensionType::ServerName), {});
            exts.close();
            flight.push_back(message(HandshakeType::EncryptedExtensions, ee.data()));
        }
        if (has(CertificateRequest)) {
            Writer cr;
            {
                auto context = cr.u8Block();
                if (has(RequestContext)) cr.text("ctx!");
            }
            auto exts = cr.u16Block();
            // A list of length 2 holding one scheme.
            const std::uint8_t schemes[] = {0, 2, 0x08, 0x04};
            extension(cr, raw(ExtensionType::SignatureAlgorithms), schemes);
            exts.close();
            flight.push_back(message(HandshakeType::CertificateRequest, cr.data()));
        }
        flight.push_back(message(HandshakeType::Certificate, certificateBody(true)));
        {
            Writer cv;
            cv.u16(scheme_);
            auto sig = cv.u16Block();
            // Signed over the transcript hash through Certificate, taken before CertificateVerify
            // is appended.
            cv.bytes(signature(tls::serverSignedContent(crypto::digest(h, transcript_))));
            sig.close();
            flight.push_back(message(HandshakeType::CertificateVerify, cv.data()));
        }
        flight.push_back(
            message(HandshakeType::Finished, tls::tls13VerifyData(h, serverSecret, crypto::digest(h, transcript_))));
        // With EndEarly only the clear part is sent and the encrypted flight never arrives.
        if (!has(EndEarly)) Writer(wire).bytes(frame(flight, keys, sc_.framing));
        sendLast(std::move(wire));
    }

    void play12() {
        Protection clear;
        clear.version = version_;
        std::vector<Unit> flight;
        if (has(WarningAlerts)) flight.push_back(alert());
        // A fixed server random keeps the master secret the same from run to run.
        const Buffer serverRandom(kRandomSize, 0x5A);
        {
            Writer w;
            w.u16(version_);
            w.bytes(serverRandom);
            {
                auto sid = w.u8Block();
                if (has(SessionId)) w.bytes(Buffer(32, 0x33));
            }
            w.u16(suite_->id);
            w.u8(0);
            Writer exts;
            if (!has(NoRenegotiationInfo)) {
                const std::uint8_t empty[] = {0};
                extension(exts, raw(ExtensionType::RenegotiationInfo), empty);
            }
            if (has(SupportedVersions)) {
                const std::uint8_t v[] = {static_cast<std::uint8_t>(version_ >> 8), static_cast<std::uint8_t>(version_)};
                extension(exts, raw(ExtensionType::SupportedVersions), v);
            }
            if (has(MoreExtensions)) {
                const std::uint8_t points[] = {1, 0};
                extension(exts, raw(ExtensionType::EcPointFormats), points);
                extension(exts, kExtendedMasterSecret, {});
            }
            // The extensions block is written only when some extension exists, so ServerHello can
            // have no extensions field at all.
            if (exts.size()) {
                auto block = w.u16Block();
                w.bytes(exts.data());
            }
            flight.push_back(message(HandshakeType::ServerHello, w.data()));
        }
        flight.push_back(message(HandshakeType::Certificate, certificateBody(false)));
        if (has(HelloRequests)) flight.push_back(message(HandshakeType::HelloRequest, {}, false));
        if (has(WarningAlerts)) flight.push_back(alert());
        if (has(CertificateStatus)) {
            Writer st;
            st.u8(1);  // ocsp
            auto response = st.u24Block();
            st.bytes(Buffer(64, 0x30));
            response.close();
            flight.push_back(message(HandshakeType::CertificateStatus, st.data()));
        }
        Buffer share;
        // RSA key exchange sends no ServerKeyExchange. Otherwise the curve parameters are signed
        // over client random, server random and parameters, in that order.
        if (suite_->kx != Kx::RSA) {
            share = serverShare();
            Writer params;
            params.u8(3);  // named_curve
            params.u16(group_);
            {
                auto point = params.u8Block();
                params.bytes(share);
            }
            Writer signedContent;
            signedContent.bytes(hello_->random);
            signedContent.bytes(serverRandom);
            signedContent.bytes(params.data());
            Writer ske;
            ske.bytes(params.data());
            // Only TLS 1.2 names the scheme; earlier versions send the signature alone.
            if (version_ >= V12) ske.u16(scheme_);
            auto sig = ske.u16Block();
            ske.bytes(signature(signedContent.data()));
            sig.close();
            flight.push_back(message(HandshakeType::ServerKeyExchange, ske.data()));
        }
        if (has(CertificateRequest)) {
            Writer cr;
            {
                auto types = cr.u8Block();
                cr.u8(1);   // rsa_sign
                cr.u8(64);  // ecdsa_sign
            }
            if (version_ >= V12) {
                auto schemes = cr.u16Block();
                cr.u16(raw(SignatureScheme::RsaPssRsaeSha256));
                cr.u16(raw(SignatureScheme::EcdsaSecp256r1Sha256));
            }
            // An empty list of certificate authorities.
            cr.u16(0);  // no authorities
            flight.push_back(message(HandshakeType::CertificateRequest, cr.data()));
        }
        flight.push_back(message(HandshakeType::ServerHelloDone, {}));
        // The first flight ends at ServerHelloDone; the script stops here unless the engine still
        // waits.
        if (!send(frame(flight, clear, sc_.framing))) return;
        flight.clear();

        // The client's flight: [Certificate], ClientKeyExchange in the clear,
        // then change_cipher_spec and its Finished, which the server computes.
        Buffer pre;
        // Every clear message the client sent joins the transcript. For ClientKeyExchange, RSA
        // takes the two-byte-prefixed premaster as it stands, since the fuzz RSA transport is the
        // identity; ECDHE takes the client's point and pairs it with the server's share.
        for (const auto& m : plainMessages(answer_)) {
            Writer(transcript_).bytes(m);
            if (m[0] != raw(HandshakeType::ClientKeyExchange)) continue;
            Reader r(Bytes(m).subspan(kHandshakeHeader)), value;
            if (suite_->kx == Kx::RSA ? !r.readU16Prefixed(value) : !r.readU8Prefixed(value)) return;
            pre = suite_->kx == Kx::RSA ? Buffer(value.rest().begin(), value.rest().end())
                                        : sharedSecret(group_, value.rest(), share);
        }
        // No ClientKeyExchange means no master secret, so nothing more is sent.
        if (pre.empty()) return;
        Buffer master = tls::tls12MasterSecret(version_, *suite_, pre, hello_->random, serverRandom);
        Buffer clientFinished = tls::tls12VerifyData(version_, *suite_, master, "client finished", transcript_);
        // The client's Finished is computed and appended so that the server's Finished covers it.
        Writer(transcript_).bytes(tls::handshakeMessage(HandshakeType::Finished, clientFinished));

        if (has(HelloRequests)) flight.push_back(message(HandshakeType::HelloRequest, {}, false));
        if (has(WarningAlerts)) flight.push_back(alert());
        flight.push_back(changeCipherSpec());
        Buffer wire = frame(flight, clear, sc_.framing);
        flight.clear();
        // The record keys draw from the server's own provider, which `keys_`'s comment says
        // supplies its explicit IVs.
        Protection keys =
            tls::tls12Keys(keys_, version_, *suite_, master, hello_->random, serverRandom, true);
        flight.push_back(
            message(HandshakeType::Finished, tls::tls12VerifyData(version_, *suite_, master, "server finished", transcript_)));
        // With EndEarly the encrypted Finished is left off, as in TLS 1.3.
        if (!has(EndEarly)) Writer(wire).bytes(frame(flight, keys, sc_.framing));
        sendLast(std::move(wire));
    }

    static constexpr std::uint16_t kExtendedMasterSecret = 0x0017;
    // Fits a HelloRetryRequest within the 64 KiB handshake limit; the second
    // ClientHello's extensions, with the rest of them, cannot hold it.
    static constexpr std::size_t kLongCookie = 65400;

    const Script& sc_;
    tls::Engine& engine_;
    tls::Step step_;
    FuzzProvider keys_;  // the server's own key shares and explicit IVs
    std::optional<Hello> hello_;
    std::uint16_t version_ = 0, group_ = 0, scheme_ = 0;
    const Suite* suite_ = nullptr;
    Fixture leaf_ = Fixture::Rsa;
    Buffer transcript_, answer_;
    // The next unit's index for `mutate`.
    std::size_t count_ = 0;
};

}  // namespace

// Gives the suite byte that selects `id` for the version: its position in the sorted fitting
// suites. An unfit id yields the list's size, which the Server's modulo maps back to the first
// suite.
std::uint8_t suiteChoice(Version v, std::uint16_t id) {
    auto fit = suitesFor(versionNumber(v));
    return static_cast<std::uint8_t>(std::find(fit.begin(), fit.end(), id) - fit.begin());
}

Script decode(Bytes in) {
    Script s;
    // The version byte is taken modulo 5; in Raw mode everything after it is the byte stream.
    s.version = static_cast<Version>(byteAt(in, 0) % 5);
    if (s.version == Version::Raw) {
        if (in.size() > 1) s.raw.assign(in.begin() + 1, in.end());
        return s;
    }
    s.suite = byteAt(in, 1);
    s.group = byteAt(in, 2);
    s.leaf = byteAt(in, 3);
    s.extra = byteAt(in, 4);
    s.scheme = byteAt(in, 5);
    // The options take bytes 6 and 7, high byte first.
    s.options = static_cast<std::uint16_t>(byteAt(in, 6) << 8 | byteAt(in, 7));
    s.framing = byteAt(in, 8);
    s.readSize = byteAt(in, 9);
    // Trailing bytes too few for a whole mutation are ignored, as are any mutations past 64.
    for (std::size_t at = kHeaderBytes; at + kMutationBytes <= in.size() && s.mutations.size() < kMaxMutations;
         at += kMutationBytes) {
        // The op byte is taken modulo 4, so every value names an op.
        s.mutations.push_back({in[at], static_cast<std::uint16_t>(in[at + 1] << 8 | in[at + 2]),
                               static_cast<Op>(in[at + 3] % 4), in[at + 4]});
    }
    return s;
}

std::vector<std::uint8_t> encode(const Script& s) {
    Writer w;
    // The version is written as stored, so a decoded Script encodes back to the same header bytes.
    w.u8(static_cast<std::uint8_t>(s.version));
    if (s.version == Version::Raw) {
        w.bytes(s.raw);
        return w.take();
    }
    w.u8(s.suite);
    w.u8(s.group);
    w.u8(s.leaf);
    w.u8(s.extra);
    w.u8(s.scheme);
    w.u16(s.options);
    w.u8(s.framing);
    w.u8(s.readSize);
    for (const auto& m : s.mutations) {
        w.u8(m.message);
        w.u16(m.offset);
        w.u8(static_cast<std::uint8_t>(m.op));
        w.u8(m.value);
    }
    return w.take();
}

Result run(Bytes input) {
    const Script sc = decode(input);
    FuzzProvider provider;
    // The engine runs with the deterministic provider, so its randomness and key shares repeat
    // between runs.
    tls::Engine engine({}, "fuzz.example", provider);
    const Buffer hello = engine.start().send;  // the name is short: it always fits
    tls::Step step;
    if (sc.version == Version::Raw) {
        // What a server might send, split into reads at points the input chooses.
        const Bytes rest = Bytes(sc.raw).subspan(std::min<std::size_t>(1, sc.raw.size()));
        const std::size_t piece = byteAt(sc.raw, 0) % 64 + 1;
        for (std::size_t at = 0; at < rest.size() && step.status == Status::NeedMore; at += piece)
            step = engine.feed(rest.subspan(at, std::min(piece, rest.size() - at)));
    } else {
        Server server(sc, engine, hello);
        server.play();
        step = std::move(server.step());
    }
    // An engine still waiting is told the stream ended, so every run finishes with a final status.
    if (step.status == Status::NeedMore) step = engine.endOfStream();
    Result r;
    r.status = step.status;
    r.error = step.error.message;
    // Only a completed handshake sends close_notify and reports its version, suite and chain
    // length.
    if (step.status == Status::Done) {
        engine.closeNotify();
        r.version = engine.version();
        r.suite = engine.cipherSuite();
        r.chain = engine.chain().size();
    }
    return r;
}

}  // namespace fuzztls
