// A scripted TLS 1.2 server (ECDHE-RSA, AES-128-GCM, x25519) drives the
// engine through flights that real servers rarely send: the first flight cut
// into records in every way the record layer allows, and hostile flights that
// repeat, misplace or stream messages the client must refuse or ignore.
#include <gtest/gtest.h>

#include <functional>

#include "peers.h"
#include "platform/tls/crypto.h"
#include "platform/tls/engine.h"
#include "sign.h"
#include "tests/support/framing.h"

namespace {

namespace crypto = platform::tls::crypto;
using platform::tls::Engine;
using platform::tls::Status;
using platform::tls::Step;

using namespace build;

// TLS 1.2's P_SHA256 expansion: with s = label + seed, A(1) = HMAC(secret, s), A(i+1) =
// HMAC(secret, A(i)), and each output block is HMAC(secret, A(i) + s). Blocks are 32 bytes, so len
// 48 takes two blocks cut to 48, len 40 takes two and len 12 takes one.
Buf prf(const Buf& secret, const std::string& label, const Buf& seed, std::size_t len) {
    Buf s(label.begin(), label.end());
    append(s, seed);
    Buf out, a = s;
    while (out.size() < len) {
        a = crypto::hmac(crypto::Hash::SHA256, secret, a);
        Buf in = a;
        append(in, s);
        append(out, crypto::hmac(crypto::Hash::SHA256, secret, in));
    }
    out.resize(len);
    return out;
}

// Plays the server's side of an ECDHE-RSA handshake against the engine it owns. Constructing it
// starts the engine; then its messages are fed, and everything the client sent is passed to
// finish(). Only messages that went through hashed() join the transcript, so those calls must
// follow wire order.
class Server12 {
public:
    Engine engine;
    Buf leaf = peers::readFile(peers::path("rsa.der"));

    explicit Server12(crypto::Provider& provider = crypto::systemProvider())
        : engine({}, "", provider), share_(*crypto::systemProvider().generateKeyShare(0x001D)) {
        Buf hello = engine.start().send;
        // A 5-byte record header, a 4-byte handshake header and a 2-byte version come before the
        // 32-byte client random, hence bytes 11 to 43.
        clientRandom_.assign(hello.begin() + 11, hello.begin() + 43);
        transcript_.assign(hello.begin() + 5, hello.end());
    }

    // Messages of the first flight; hashed() adds one to the transcript as a
    // sound server would.
    Buf serverHello() const {
        Writer w;
        // Body: version, fixed server random, empty session id, ECDHE-RSA-AES128-GCM-SHA256, null
        // compression, then the extensions.
        w.u16(0x0303);
        w.bytes(serverRandom_);
        w.u8(0);
        w.u16(0xC02F);
        w.u8(0);
        // A 5-byte extension list holding only renegotiation_info (0xFF01) with an empty value.
        w.bytes(Buf{0x00, 0x05, 0xFF, 0x01, 0x00, 0x01, 0x00});
        return handshake(2, w.take());
    }
    Buf certificate() const { return certificate12({leaf}); }
    // status_type 1 (OCSP) and a u24-length response of responseSize filler bytes, sent as
    // handshake type 22.
    static Buf certificateStatus(std::size_t responseSize) {
        Writer w;
        w.u8(1);
        auto response = w.u24Block();
        w.bytes(Buf(responseSize, 0x30));
        response.close();
        return handshake(22, w.take());
    }
    Buf serverKeyExchange() const {
        Writer params;
        // Named curve (3) x25519 (0x001D), then the u8-length public point; each block's length is
        // filled in when its scope ends, before the signature is computed over these bytes.
        params.bytes(Buf{3, 0x00, 0x1D});
        {
            auto point = params.u8Block();
            params.bytes(share_->publicKey());
        }
        // The signature covers client random, server random and the params only, so it is made
        // before the scheme 0x0804 (rsa_pss_rsae_sha256) and its own block are appended.
        Buf sig = sign(peers::path("rsa.key"), EVP_sha256(), RSA_PKCS1_PSS_PADDING,
                       cat({clientRandom_, serverRandom_, params.data()}));
        params.u16(0x0804);
        {
            auto signature = params.u16Block();
            params.bytes(sig);
        }
        return handshake(12, params.take());
    }
    // One certificate type (rsa_sign), a two-byte signature algorithm list holding 0x0804, and no
    // CA names.
    static Buf certificateRequest() { return handshake(13, {1, 1, 0, 2, 0x08, 0x04, 0, 0}); }
    static Buf serverHelloDone() { return handshake(14, {}); }
    // Never hashed: rows that send these and still expect completion need the client to leave them
    // out of its transcript.
    static Buf helloRequest() { return handshake(0, {}); }

    // The usual flight, each message hashed.
    std::vector<Buf> flight() {
        // A braced list evaluates its elements left to right, so the messages reach the transcript
        // in wire order.
        return {hashed(serverHello()), hashed(certificate()), hashed(serverKeyExchange()), hashed(serverHelloDone())};
    }
    Buf hashed(Buf m) {
        append(transcript_, m);
        return m;
    }

    // The server's change_cipher_spec and Finished for the client's flight
    // (ClientKeyExchange, change_cipher_spec, Finished).
    Buf finish(const Buf& clientFlight) {
        // The client's first record must be a handshake record starting with ClientKeyExchange
        // (16); anything else returns nothing, which leaves the engine waiting and fails the
        // caller's Done check.
        if (clientFlight.size() < 10 || clientFlight[0] != 22 || clientFlight[5] != 16) return {};
        // The first record's length comes from header bytes 3 and 4; that record is taken to hold
        // only the ClientKeyExchange.
        Buf cke(clientFlight.begin() + 5, clientFlight.begin() + 5 + (clientFlight[3] << 8 | clientFlight[4]));
        append(transcript_, cke);
        Buf point(cke.begin() + 5, cke.end());
        Buf master = prf(*share_->derive(point), "master secret", cat({clientRandom_, serverRandom_}), 48);
        // The client's encrypted Finished is not read: the one it should have sent is computed and
        // hashed in, so the server's Finished matches only a client whose transcript agrees.
        append(transcript_, handshake(20, prf(master, "client finished", hash(), 12)));
        Buf fin = handshake(20, prf(master, "server finished", hash(), 12));
        // Key block for AES-128-GCM: client key, server key (bytes 16 to 32), client IV, server IV
        // (bytes 36 to 40), 40 bytes in all.
        Buf keys = prf(master, "key expansion", cat({serverRandom_, clientRandom_}), 40);
        Buf key(keys.begin() + 16, keys.begin() + 32), nonce(keys.begin() + 36, keys.end());
        // An all-zero explicit nonce after the 4-byte implicit IV gives the 12-byte GCM nonce.
        Buf explicitNonce(8, 0);
        append(nonce, explicitNonce);
        // Additional data: sequence number 0, since this is the first record under the new keys,
        // then type, version and plaintext length.
        Writer aad;
        aad.u64(0);
        aad.bytes(Buf{22, 3, 3});
        aad.u16(static_cast<std::uint16_t>(fin.size()));
        Buf body = cat({explicitNonce, crypto::aeadSeal(crypto::Cipher::AES128GCM, key, nonce, aad.data(), fin)});
        return cat({record(20, {1}), record(22, body)});
    }

private:
    Buf hash() const { return crypto::digest(crypto::Hash::SHA256, transcript_); }
    std::unique_ptr<crypto::KeyShare> share_;
    // serverRandom_ is 32 bytes of 0x5A, fixed so that serverHello() and the key derivations
    // agree; the constructor fills clientRandom_.
    Buf clientRandom_, serverRandom_ = Buf(32, 0x5A), transcript_;
};

// Feeds bytes in pieces of `chunk` until the engine stops asking for more;
// what it sends on the way is gathered.
Step feed(Engine& e, const Buf& bytes, std::size_t chunk, Buf& sent) {
    // Stops at the first piece after which the engine is no longer NeedMore, so bytes past a
    // failure or completion are never fed; empty input returns a default Step. The returned send
    // holds only the last piece's output, while sent gathers all of it.
    Step step;
    for (std::size_t at = 0; at < bytes.size() && step.status == Status::NeedMore; at += chunk) {
        step = e.feed(platform::bytes::Bytes(bytes).subspan(at, std::min(chunk, bytes.size() - at)));
        append(sent, step.send);
    }
    return step;
}

TEST(Tls12Framing, AnyCutOfTheFirstFlight) {
    for (Framing f : kFramings) {
        // A single 1 MiB piece feeds each framing whole, while 7-byte pieces split records and
        // headers at arbitrary points.
        for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{7}}) {
            Server12 server;
            Buf sent;
            Step step = feed(server.engine, frame(server.flight(), f), chunk, sent);
            ASSERT_EQ(step.status, Status::NeedMore) << framingName(f) << ": " << step.error.message;
            // ClientKeyExchange, change_cipher_spec, then the encrypted Finished in a handshake
            // record.
            ASSERT_EQ(recordTypes(sent), (std::vector<std::uint8_t>{22, 20, 22})) << framingName(f);
            step = feed(server.engine, server.finish(sent), chunk, sent);
            ASSERT_EQ(step.status, Status::Done) << framingName(f) << ", pieces of " << chunk << ": "
                                                 << step.error.message;
            ASSERT_EQ(server.engine.chain().size(), 1u);
            EXPECT_EQ(Buf(server.engine.chain()[0].raw.begin(), server.engine.chain()[0].raw.end()), server.leaf);
        }
    }
}

// A hostile server: `first`, then `block` sent `repeat` times, then `rest`,
// and, when the handshake is to complete, the server's Finished. Fed in the
// pieces a socket read would give; only one block is held at a time.
struct Hostile {
    const char* name;
    std::function<Buf(Server12&)> first;
    Buf block{};
    std::size_t repeat = 0;
    std::function<Buf(Server12&)> rest{};
    std::string text{};  // empty: the handshake completes
};

TEST(Tls12Hostile, RepeatedMisplacedAndStreamedMessages) {
    const std::size_t kMiB = 1 << 20;
    Buf helloRequests;  // one record of them
    // 4096 four-byte HelloRequests make 16384 bytes, the largest plaintext one record may carry.
    for (int i = 0; i < 4096; ++i) append(helloRequests, Server12::helloRequest());
    helloRequests = record(22, helloRequests);
    Buf warnings;  // unrecognized_name at warning level, one per record
    // 2340 seven-byte alert records make 16380 bytes, so one block fits a single 16384-byte feed.
    for (int i = 0; i < 2340; ++i) append(warnings, record(21, {1, 112}));
    auto wholeFlight = [](Server12& s) { return frame(s.flight(), Framing::OwnRecords); };
    const std::string unexpected = "tls: unexpected message";

    // A HelloRequests record is 16389 bytes, giving 1023 repeats for 16 MiB and 255 for 4 MiB; the
    // warnings block gives 1024 and 256.
    std::vector<Hostile> rows = {
        {"one CertificateStatus after Certificate",
         [](Server12& s) {
             // Hashed and completing: a single CertificateStatus right after Certificate is taken
             // into the handshake.
             return frame({s.hashed(s.serverHello()), s.hashed(s.certificate()),
                           s.hashed(Server12::certificateStatus(1200)), s.hashed(s.serverKeyExchange()),
                           s.hashed(Server12::serverHelloDone())},
                          Framing::OneRecord);
         }},
        {"a stream of 60 KB CertificateStatus messages",
         [](Server12& s) { return frame({s.serverHello(), s.certificate()}, Framing::OneRecord); },
         frame({Server12::certificateStatus(60000)}, Framing::OwnRecords), 100, {}, unexpected},
        {"CertificateStatus after ServerKeyExchange",
         [](Server12& s) {
             return frame({s.serverHello(), s.certificate(), s.serverKeyExchange(), Server12::certificateStatus(100),
                           Server12::serverHelloDone()},
                          Framing::OwnRecords);
         },
         {}, 0, {}, unexpected},
        {"CertificateStatus before Certificate",
         [](Server12& s) {
             return frame({s.serverHello(), Server12::certificateStatus(100), s.certificate()}, Framing::OwnRecords);
         },
         {}, 0, {}, unexpected},
        {"CertificateRequest before ServerKeyExchange",
         [](Server12& s) {
             return frame({s.serverHello(), s.certificate(), Server12::certificateRequest(), s.serverKeyExchange(),
                           Server12::serverHelloDone()},
                          Framing::OwnRecords);
         },
         {}, 0, {}, unexpected},
        {"CertificateRequest twice",
         [](Server12& s) {
             return frame({s.serverHello(), s.certificate(), s.serverKeyExchange(), Server12::certificateRequest(),
                           Server12::certificateRequest(), Server12::serverHelloDone()},
                          Framing::OwnRecords);
         },
         {}, 0, {}, unexpected},
        {"NewSessionTicket before the server's change_cipher_spec", wholeFlight,
         record(22, handshake(4, {0, 0, 0x1C, 0x20, 0, 4, 1, 2, 3, 4})), 1, {}, unexpected},
        {"16 MiB of HelloRequests before ServerHelloDone",
         [](Server12& s) {
             // These are hashed and the HelloRequests are not, with ServerHelloDone following in
             // rest, so completion shows that the client skipped every HelloRequest.
             return frame({s.hashed(s.serverHello()), s.hashed(s.certificate()), s.hashed(s.serverKeyExchange())},
                          Framing::OneRecord);
         },
         helloRequests, 16 * kMiB / helloRequests.size(),
         [](Server12& s) { return frame({s.hashed(Server12::serverHelloDone())}, Framing::OwnRecords); }},
        {"4 MiB of HelloRequests after the client's flight", wholeFlight, helloRequests,
         4 * kMiB / helloRequests.size()},
        {"16 MiB of warning alerts before ServerHello", [](Server12&) { return Buf{}; }, warnings,
         16 * kMiB / warnings.size(), wholeFlight},
        {"4 MiB of warning alerts after the client's flight", wholeFlight, warnings, 4 * kMiB / warnings.size()},
    };
    for (auto& row : rows) {
        Server12 server;
        Buf sent;
        Step step;
        auto stream = [&](const Buf& bytes) {
            if (step.status == Status::NeedMore) step = feed(server.engine, bytes, 16384, sent);
        };
        stream(row.first(server));
        for (std::size_t i = 0; i < row.repeat; ++i) stream(row.block);
        if (row.rest) stream(row.rest(server));
        if (row.text.empty()) {
            EXPECT_EQ(step.status, Status::NeedMore) << row.name << ": " << step.error.message;
            stream(server.finish(sent));
            EXPECT_EQ(step.status, Status::Done) << row.name << ": " << step.error.message;
            continue;
        }
        EXPECT_EQ(step.status, Status::Failed) << row.name;
        if (step.status != Status::Failed) continue;
        EXPECT_EQ(step.error.message, row.text) << row.name;
        // unexpected_message, in the clear before the client's keys are in
        // use and under them after.
        if (sent.size() == step.send.size()) {
            // Everything the client sent is this last step's output, so its own flight never went
            // out and the alert is plaintext: fatal (2) unexpected_message (10).
            EXPECT_EQ(step.send, record(21, {2, 10})) << row.name;
        } else {  // explicit nonce, two bytes, tag
            EXPECT_EQ(recordTypes(step.send), std::vector<std::uint8_t>{21}) << row.name;
            // Header 5, explicit nonce 8, alert 2 and GCM tag 16 make 31 bytes.
            EXPECT_EQ(step.send.size(), 5u + 8 + 2 + 16) << row.name;
        }
    }
}

// libcrypto's provider, but for one operation, which fails as a refusal
// does (a key the certificate's components cannot make).
class FailingProvider final : public crypto::Provider {
public:
    enum class Op { Verify, KeyShare, Derive };
    explicit FailingProvider(Op op) : op_(op) {}

    void randomBytes(std::span<std::uint8_t> out) override { system().randomBytes(out); }
    platform::Result<std::unique_ptr<crypto::KeyShare>> generateKeyShare(std::uint16_t group) override {
        // The ClientHello's own share comes first; ECDHE makes the second.
        if (op_ == Op::KeyShare && shares_++ > 0) return refused();
        TRY_ASSIGN(share, system().generateKeyShare(group));
        // For Derive the real share is kept, so its public key is still sent and only derive()
        // fails.
        if (op_ == Op::Derive) return std::make_unique<FailingShare>(std::move(share));
        return share;
    }
    platform::Result<void> verify(const platform::x509::Certificate& cert, std::uint16_t scheme, crypto::Bytes message,
                                  crypto::Bytes signature) override {
        if (op_ == Op::Verify) return refused();
        return system().verify(cert, scheme, message, signature);
    }
    platform::Result<crypto::Buffer> rsaEncrypt(const platform::x509::Certificate& cert, crypto::Bytes plain) override {
        return system().rsaEncrypt(cert, plain);
    }

private:
    struct FailingShare final : crypto::KeyShare {
        explicit FailingShare(std::unique_ptr<crypto::KeyShare> s) : inner(std::move(s)) {}
        std::uint16_t group() const override { return inner->group(); }
        const crypto::Buffer& publicKey() const override { return inner->publicKey(); }
        platform::Result<crypto::Buffer> derive(crypto::Bytes) const override { return refused(); }
        std::unique_ptr<crypto::KeyShare> inner;
    };
    static crypto::Provider& system() { return crypto::systemProvider(); }
    // Every op gets the same Refusal kind and text, so the rows can check that both survive the
    // engine.
    static std::unexpected<platform::Error> refused() {
        return platform::fail(platform::ErrorKind::Refusal, "x509: cannot build EC public key");
    }
    Op op_;
    int shares_ = 0;
};

// A failure of the provider ends the handshake with the alert of the step
// that called it, its text after that step's prefix, and its kind.
TEST(Tls12Provider, FailuresKeepTheirKindAndTakeTheStepsAlert) {
    // alert: 51 decrypt_error, 80 internal_error, 47 illegal_parameter; only the verify failure
    // gets a prefix from its step.
    struct Row {
        FailingProvider::Op op;
        std::string text;
        std::uint8_t alert;
    } rows[] = {
        {FailingProvider::Op::Verify, "tls: invalid signature by the server certificate: x509: cannot build EC public key",
         51},
        {FailingProvider::Op::KeyShare, "x509: cannot build EC public key", 80},
        {FailingProvider::Op::Derive, "x509: cannot build EC public key", 47},
    };
    for (const auto& row : rows) {
        FailingProvider provider(row.op);
        Server12 server(provider);
        Buf sent;
        Step step = feed(server.engine, frame(server.flight(), Framing::OwnRecords), 1 << 20, sent);
        ASSERT_EQ(step.status, Status::Failed) << row.text;
        EXPECT_EQ(step.error.message, row.text);
        EXPECT_EQ(step.error.kind, platform::ErrorKind::Refusal) << row.text;
        EXPECT_EQ(step.error.code, row.alert) << row.text;
        // Fatal level and in the clear, since each of these failures comes before the client's
        // keys are in use.
        EXPECT_EQ(step.send, record(21, {2, row.alert})) << row.text;
    }
}

}  // namespace
