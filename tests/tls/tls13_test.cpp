// A scripted TLS 1.3 server drives the engine through the rows that real
// servers will not produce: an empty Certificate, a CertificateVerify with a
// scheme or signature the client must refuse, a wrong Finished, an alert
// under the handshake keys.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

#include "peers.h"
#include "platform/tls/crypto.h"
#include "platform/tls/engine.h"
#include "sign.h"
#include "tests/support/framing.h"

namespace {

namespace crypto = platform::tls::crypto;
using platform::tls::Engine;
using platform::tls::Status;

using namespace build;

Buf expandLabel(const Buf& secret, const std::string& label, const Buf& ctx, std::size_t len) {
    // Lengths counted here, not by blocks, so the key schedule is checked
    // against an encoding of its own.
    Writer info;
    info.u16(static_cast<std::uint16_t>(len));
    info.u8(static_cast<std::uint8_t>(6 + label.size()));
    info.text("tls13 " + label);
    info.u8(static_cast<std::uint8_t>(ctx.size()));
    info.bytes(ctx);
    info.u8(1);
    Buf out = crypto::hmac(crypto::Hash::SHA256, secret, info.data());
    out.resize(len);
    return out;
}

struct Script {
    bool emptyCertificate = false;
    bool certificateRequest = false;
    std::uint16_t scheme = 0x0804;
    int padding = RSA_PKCS1_PSS_PADDING;
    bool corruptSignature = false;
    bool corruptFinished = false;
    bool alertAfterHello = false;
    bool helloRetry = false;  // ask for secp256r1 with a cookie first
    Buf cookie = {'c', 'o', 'o', 'k'};
    bool retryEchoesSessionId = true;
    std::uint8_t retryCompression = 0;
    bool alertAfterRetry = false;  // a warning unrecognized_name after the HelloRetryRequest
    build::Framing helloFraming = build::Framing::OwnRecords;
    bool helloSharesRecord = false;     // a plaintext EncryptedExtensions after ServerHello
    std::size_t changeCipherSpecs = 1;  // plaintext ones after ServerHello
    // Before the encrypted flight, under the handshake keys:
    bool protectedChangeCipherSpec = false;
    bool paddingOnlyRecord = false;  // a plaintext of zeros, no content type
    bool corruptRecord = false;      // one that does not authenticate
    bool afterFinished = false;      // a NewSessionTicket in Finished's record
};

struct Result {
    platform::tls::Step step;
    std::vector<std::uint8_t> recordTypes;  // of the client's last flight
    std::vector<std::uint8_t> retryTypes;   // of the answer to a HelloRetryRequest
    std::size_t largestRetryRecord = 0;
    bool cookieEchoed = false;
};

// TLS_AES_128_GCM_SHA256 on x25519 with the RSA leaf.
Result runScript(const Script& sc) {
    Engine engine({}, "");
    Buf hello = engine.start().send;
    Buf clientShare(hello.end() - 32, hello.end());
    Buf sessionId(hello.begin() + 44, hello.begin() + 76);
    Buf transcript(hello.begin() + 5, hello.end());
    std::uint16_t group = 0x001D;
    Result r;
    if (sc.helloRetry) {
        Writer hrr;
        hrr.u16(0x0303);
        hrr.bytes(Buf{0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
                      0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C});
        {
            auto id = hrr.u8Block();
            Buf echo = sessionId;
            if (!sc.retryEchoesSessionId) echo[31] ^= 1;
            hrr.bytes(echo);
        }
        hrr.u16(0x1301);
        hrr.u8(sc.retryCompression);
        Writer cookie;
        cookie.u16(0x002C);
        {
            auto data = cookie.u16Block();
            auto value = cookie.u16Block();
            cookie.bytes(sc.cookie);
        }
        {
            auto ext = hrr.u16Block();
            hrr.bytes(Buf{0x00, 0x2B, 0x00, 0x02, 0x03, 0x04, 0x00, 0x33, 0x00, 0x02, 0x00, 0x17});
            hrr.bytes(cookie.data());
        }
        Buf hrrMsg = handshake(2, hrr.take());
        Buf hrrWire = frame({hrrMsg}, Framing::OwnRecords);
        if (sc.alertAfterRetry) append(hrrWire, record(21, {1, 112}));
        auto answer = engine.feed(hrrWire);
        r.retryTypes = recordTypes(answer.send);
        for (const auto& rec : records(answer.send)) r.largestRetryRecord = std::max(r.largestRetryRecord, rec.body.size());
        if (answer.status != Status::NeedMore) {
            r.step = std::move(answer);
            return r;
        }
        if (r.retryTypes.size() < 2 || r.retryTypes[0] != 20) return r;
        Buf hello2 = recordBodies(answer.send, 22);
        r.cookieEchoed = std::search(hello2.begin(), hello2.end(), cookie.data().begin(), cookie.data().end()) !=
                         hello2.end();
        // The new share is the last extension: secp256r1, 65 bytes.
        clientShare.assign(hello2.end() - 65, hello2.end());
        Buf first = crypto::digest(crypto::Hash::SHA256, transcript);
        transcript = handshake(254, first);
        append(transcript, hrrMsg);
        append(transcript, hello2);
        group = 0x0017;
    }
    auto ks = *crypto::systemProvider().generateKeyShare(group);
    Writer sh;
    sh.u16(0x0303);
    sh.bytes(Buf(32, 0x42));
    {
        auto id = sh.u8Block();
        sh.bytes(sessionId);
    }
    sh.u16(0x1301);
    sh.u8(0);
    {
        auto extensions = sh.u16Block();
        sh.bytes(Buf{0x00, 0x2B, 0x00, 0x02, 0x03, 0x04});
        sh.u16(0x0033);
        auto keyShare = sh.u16Block();
        sh.u16(group);
        auto key = sh.u16Block();
        sh.bytes(ks->publicKey());
    }
    Buf shMsg = handshake(2, sh.take());
    append(transcript, shMsg);

    auto H = [](const Buf& b) { return crypto::digest(crypto::Hash::SHA256, b); };
    Buf zeros(32, 0);
    Buf early = crypto::hmac(crypto::Hash::SHA256, zeros, zeros);
    Buf derived = expandLabel(early, "derived", H({}), 32);
    Buf hs = crypto::hmac(crypto::Hash::SHA256, derived, *ks->derive(clientShare));
    Buf sHs = expandLabel(hs, "s hs traffic", H(transcript), 32);
    Buf key = expandLabel(sHs, "key", {}, 16), iv = expandLabel(sHs, "iv", {}, 12);
    std::uint64_t seq = 0;
    auto sealInner = [&](const Buf& inner) {
        Buf nonce = iv;
        for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(seq >> (8 * i));
        ++seq;
        Buf header = {23, 3, 3};
        Writer(header).u16(static_cast<std::uint16_t>(inner.size() + 16));
        return cat({header, crypto::aeadSeal(crypto::Cipher::AES128GCM, key, nonce, header, inner)});
    };
    auto seal = [&](std::uint8_t type, const Buf& plain) { return sealInner(cat({plain, {type}})); };

    Buf wire = sc.helloSharesRecord ? frame({shMsg, handshake(8, {0, 0})}, Framing::OneRecord)
                                    : frame({shMsg}, sc.helloFraming);
    const Buf changeCipherSpec = record(20, {1});
    for (std::size_t i = 0; i < sc.changeCipherSpecs; ++i) append(wire, changeCipherSpec);
    if (sc.protectedChangeCipherSpec) append(wire, seal(20, {1}));
    if (sc.paddingOnlyRecord) append(wire, sealInner(Buf(8, 0)));
    if (sc.corruptRecord) {
        Buf rec = seal(22, handshake(8, {0, 0}));
        rec.back() ^= 1;
        append(wire, rec);
    }
    if (sc.alertAfterHello) {
        append(wire, seal(21, {2, 48}));
    } else {
        Buf flight;
        auto add = [&](std::uint8_t type, const Buf& body) {
            Buf m = handshake(type, body);
            append(transcript, m);
            append(flight, m);
        };
        add(8, {0, 0});
        if (sc.certificateRequest) add(13, {0, 0, 6, 0, 13, 0, 2, 8, 4});
        Buf der = peers::readFile(peers::path("rsa.der"));
        Writer cert;
        cert.u8(0);
        {
            auto list = cert.u24Block();
            if (!sc.emptyCertificate) {
                {
                    auto entry = cert.u24Block();
                    cert.bytes(der);
                }
                auto extensions = cert.u16Block();
            }
        }
        add(11, cert.take());
        Writer content;
        content.bytes(Buf(64, 0x20));
        content.text("TLS 1.3, server CertificateVerify");
        content.u8(0);
        content.bytes(H(transcript));
        Buf sig = sign(peers::path("rsa.key"), EVP_sha256(), sc.padding, content.data());
        if (sc.corruptSignature) sig[10] ^= 1;
        Writer cv;
        cv.u16(sc.scheme);
        {
            auto signature = cv.u16Block();
            cv.bytes(sig);
        }
        add(15, cv.take());
        Buf fin = crypto::hmac(crypto::Hash::SHA256, expandLabel(sHs, "finished", {}, 32), H(transcript));
        if (sc.corruptFinished) fin[0] ^= 1;
        add(20, fin);
        if (sc.afterFinished) append(flight, handshake(4, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
        append(wire, seal(22, flight));
    }
    r.step = engine.feed(wire);
    r.recordTypes = recordTypes(r.step.send);
    return r;
}

TEST(Tls13Script, SuccessAndSecondFlight) {
    auto r = runScript({});
    ASSERT_EQ(r.step.status, Status::Done) << r.step.error.message;
    // change_cipher_spec, then Finished under the handshake keys.
    EXPECT_EQ(r.recordTypes, (std::vector<std::uint8_t>{20, 23}));
    auto withRequest = runScript({.certificateRequest = true});
    ASSERT_EQ(withRequest.step.status, Status::Done) << withRequest.step.error.message;
    EXPECT_EQ(withRequest.recordTypes, (std::vector<std::uint8_t>{20, 23, 23}));
}

TEST(Tls13Script, HelloRetryRequest) {
    auto r = runScript({.helloRetry = true});
    // change_cipher_spec and the second ClientHello at once; no second
    // change_cipher_spec with the Finished.
    EXPECT_EQ(r.retryTypes, (std::vector<std::uint8_t>{20, 22}));
    EXPECT_TRUE(r.cookieEchoed);
    ASSERT_EQ(r.step.status, Status::Done) << r.step.error.message;
    EXPECT_EQ(r.recordTypes, (std::vector<std::uint8_t>{23}));
    // A cookie that makes the second ClientHello longer than a record can
    // hold: the message goes on in the next record.
    auto big = runScript({.helloRetry = true, .cookie = Buf(20000, 'c')});
    EXPECT_EQ(big.retryTypes, (std::vector<std::uint8_t>{20, 22, 22}));
    EXPECT_LE(big.largestRetryRecord, 16384u);
    EXPECT_TRUE(big.cookieEchoed);
    ASSERT_EQ(big.step.status, Status::Done) << big.step.error.message;
}

// A HelloRetryRequest is checked as a ServerHello is, and settles TLS 1.3:
// from then on a warning alert ends the handshake like any other.
TEST(Tls13Script, HelloRetryRequestFailures) {
    struct Row {
        const char* name;
        Script script;
        std::string text;
        std::vector<std::uint8_t> sent;  // record types
        int alert;                       // of our fatal alert, -1 for none
    };
    const std::vector<Row> rows = {
        {"session id not echoed", {.helloRetry = true, .retryEchoesSessionId = false},
         "tls: server echoed an invalid session_id", {21}, 47},
        {"compression method", {.helloRetry = true, .retryCompression = 1},
         "tls: server selected unsupported compression format", {21}, 47},
        {"warning alert after it", {.helloRetry = true, .alertAfterRetry = true},
         "remote error: tls: unrecognized name", {20, 22}, -1},
        // The cookie fits its own field, but the second ClientHello's
        // extensions cannot hold it.
        {"cookie too long to echo", {.helloRetry = true, .cookie = Buf(65400, 'c')}, "local error: tls: internal error",
         {21}, 80},
    };
    for (const auto& row : rows) {
        auto r = runScript(row.script);
        ASSERT_EQ(r.step.status, Status::Failed) << row.name;
        EXPECT_EQ(r.step.error.message, row.text) << row.name;
        EXPECT_EQ(r.retryTypes, row.sent) << row.name;
        if (row.alert >= 0) {
            auto recs = records(r.step.send);
            ASSERT_EQ(recs.size(), 1u) << row.name;
            EXPECT_EQ(recs[0].body, (Buf{2, static_cast<std::uint8_t>(row.alert)})) << row.name;
        }
    }
}

TEST(Tls13Script, FailureRows) {
    struct Row {
        const char* name;
        Script script;
        std::string text;
        int alert;  // of our fatal alert, sent under the keys; -1 for none
    };
    std::vector<Row> rows = {
        {"empty certificate", {.emptyCertificate = true}, "tls: received empty certificates message", 50},
        {"pkcs1 scheme", {.scheme = 0x0401, .padding = RSA_PKCS1_PADDING},
         "tls: certificate used with invalid signature algorithm", 47},
        {"sha1 scheme", {.scheme = 0x0201, .padding = RSA_PKCS1_PADDING},
         "tls: certificate used with invalid signature algorithm", 47},
        {"scheme not offered", {.scheme = 0x0809}, "tls: certificate used with invalid signature algorithm", 47},
        {"bad signature", {.corruptSignature = true}, "tls: invalid signature by the server certificate: ", 51},
        {"ecdsa scheme on rsa key", {.scheme = 0x0403}, "tls: invalid signature by the server certificate: ", 51},
        {"bad finished", {.corruptFinished = true}, "tls: invalid server finished hash", 51},
        {"alert under handshake keys", {.alertAfterHello = true}, "remote error: tls: unknown certificate authority", -1},
        // In the clear it is dropped (StreamOfChangeCipherSpecs); under the keys refused.
        {"change_cipher_spec under the keys", {.protectedChangeCipherSpec = true}, "local error: tls: unexpected message",
         10},
        {"record of padding alone", {.paddingOnlyRecord = true}, "local error: tls: unexpected message", 10},
        {"record that does not authenticate", {.corruptRecord = true}, "local error: tls: bad record MAC", 20},
        // The keys change after these two; whatever shares their record is refused.
        {"message after ServerHello in its record", {.helloSharesRecord = true},
         "local error: tls: unexpected message", 10},
        {"message after Finished in its record", {.afterFinished = true}, "local error: tls: unexpected message", 10},
    };
    for (const auto& row : rows) {
        auto r = runScript(row.script);
        ASSERT_EQ(r.step.status, Status::Failed) << row.name;
        EXPECT_EQ(r.step.error.message.substr(0, row.text.size()), row.text) << row.name;
        // Our own alerts go out encrypted; a received alert is not answered.
        EXPECT_EQ(r.recordTypes, row.alert < 0 ? std::vector<std::uint8_t>{} : std::vector<std::uint8_t>{23})
            << row.name;
        EXPECT_EQ(r.step.error.code, row.alert < 0 ? platform::kNoCode : row.alert) << row.name;
    }
}

// The plaintext part of a TLS 1.3 flight is the ServerHello alone; it may be
// cut across records as long as its last byte ends one.
TEST(Tls13Script, HelloCutAcrossRecords) {
    for (Framing f : {Framing::CutInTwo, Framing::OneByte}) {
        auto r = runScript({.helloFraming = f});
        ASSERT_EQ(r.step.status, Status::Done) << framingName(f) << ": " << r.step.error.message;
        EXPECT_EQ(r.recordTypes, (std::vector<std::uint8_t>{20, 23})) << framingName(f);
    }
}

// Plaintext change_cipher_spec records are dropped however many come; the
// client still sends exactly one of its own.
TEST(Tls13Script, StreamOfChangeCipherSpecs) {
    auto r = runScript({.changeCipherSpecs = std::size_t{1} << 19});
    ASSERT_EQ(r.step.status, Status::Done) << r.step.error.message;
    EXPECT_EQ(r.recordTypes, (std::vector<std::uint8_t>{20, 23}));
}

}  // namespace
