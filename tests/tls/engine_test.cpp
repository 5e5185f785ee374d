// The engine fed plain byte strings: the first flight byte by byte, and the
// failure rows a hostile server can produce before any keys exist.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "platform/bytes/reader.h"
#include "platform/tls/engine.h"
#include "peers.h"
#include "tests/support/build.h"

namespace {

using platform::tls::Engine;
using platform::tls::Status;

using namespace build;

// The ClientHello as the tables give it, with the fields that vary per probe
// taken from the one actually sent.
Buf expectedHello(const Buf& random, const Buf& sessionId, const Buf& share, const std::string& sni, bool aesHw) {
    // Built field by field from literal tables rather than through the engine's encoders, so a
    // field the engine writes differently shows up as a byte mismatch; only the random, session id
    // and key share come from the sent hello.
    Writer w;
    w.u16(0x0303);
    w.bytes(random);
    // A 32-byte session id is expected, matching what the callers cut from the hello.
    w.u8(32);
    w.bytes(sessionId);
    // Cipher suite list length in bytes: the three tables below hold 12 + 20 + 6 = 38 bytes,
    // nineteen two-byte suites.
    w.u16(38);
    // The first six suites come in one of two orders chosen by aesHw; the two orders begin with
    // different bytes, which lets the caller tell them apart when the CPU flags can't be read.
    w.bytes(aesHw ? Buf{0xC0, 0x2F, 0xC0, 0x30, 0xC0, 0x2B, 0xC0, 0x2C, 0xCC, 0xA8, 0xCC, 0xA9}
                  : Buf{0xCC, 0xA8, 0xCC, 0xA9, 0xC0, 0x2F, 0xC0, 0x30, 0xC0, 0x2B, 0xC0, 0x2C});
    w.bytes(Buf{0xC0, 0x13, 0xC0, 0x09, 0xC0, 0x14, 0xC0, 0x0A, 0x00, 0x9C, 0x00, 0x9D, 0x00, 0x2F, 0x00, 0x35,
                0xC0, 0x12, 0x00, 0x0A});
    w.bytes(aesHw ? Buf{0x13, 0x01, 0x13, 0x03, 0x13, 0x02} : Buf{0x13, 0x03, 0x13, 0x01, 0x13, 0x02});
    // Compression methods: a count of one, then the single method 0.
    w.bytes(Buf{1, 0});
    {
        auto extensions = w.u16Block();
        // For "example.com" (11 bytes) this writes extension length 16, list length 14, name type
        // 0 and name length 11; an empty name leaves the extension out.
        if (!sni.empty()) {  // counted here: the engine writes these with blocks
            w.u16(0x0000);
            w.u16(static_cast<std::uint16_t>(sni.size() + 5));
            w.u16(static_cast<std::uint16_t>(sni.size() + 3));
            w.u8(0);
            w.u16(static_cast<std::uint16_t>(sni.size()));
            w.text(sni);
        }
        w.bytes(Buf{0x00, 0x05, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00});
        w.bytes(Buf{0x00, 0x0A, 0x00, 0x0A, 0x00, 0x08, 0x00, 0x1D, 0x00, 0x17, 0x00, 0x18, 0x00, 0x19});
        w.bytes(Buf{0x00, 0x0B, 0x00, 0x02, 0x01, 0x00});
        w.bytes(Buf{0x00, 0x0D, 0x00, 0x1A, 0x00, 0x18, 0x08, 0x04, 0x04, 0x03, 0x08, 0x07, 0x08, 0x05, 0x08, 0x06,
                    0x04, 0x01, 0x05, 0x01, 0x06, 0x01, 0x05, 0x03, 0x06, 0x03, 0x02, 0x01, 0x02, 0x03});
        w.bytes(Buf{0xFF, 0x01, 0x00, 0x01, 0x00});
        w.bytes(Buf{0x00, 0x12, 0x00, 0x00});
        w.bytes(Buf{0x00, 0x2B, 0x00, 0x09, 0x08, 0x03, 0x04, 0x03, 0x03, 0x03, 0x02, 0x03, 0x01});
        w.bytes(Buf{0x00, 0x33, 0x00, 0x26, 0x00, 0x24, 0x00, 0x1D, 0x00, 0x20});
        // share must be the last 32 bytes of the hello, as both callers cut it.
        w.bytes(share);
    }
    // The ClientHello goes into a handshake record whose version field is 0x0301, the version the
    // engine's first record carries.
    return record(22, handshake(1, w.take()), 0x0301);
}

// AES-NI and PCLMULQDQ as the kernel lists them; elsewhere either order.
std::optional<bool> cpuHasAesAndClmul() {
#if defined(__x86_64__)
    // Only the first line starting with "flags" is read; a missing or unreadable file yields
    // nullopt, leaving the caller to infer the order from the hello.
    std::ifstream f("/proc/cpuinfo");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("flags", 0) != 0) continue;
        // The trailing space lets a flag at the end of the line match the space-delimited search.
        line += ' ';
        return line.find(" aes ") != std::string::npos && line.find(" pclmulqdq ") != std::string::npos;
    }
#endif
    // Non-x86 builds and a cpuinfo without a flags line both end here.
    return std::nullopt;
}

// Three names: an ordinary one, a mixed-case one to show the case is kept, and an empty one, which
// leaves the server name extension out.
TEST(ClientHello, MatchesTablesByteForByte) {
    const auto hw = cpuHasAesAndClmul();
    for (std::string sni : {"example.com", "Mixed.Case.example", ""}) {
        Engine e({}, sni);
        Buf hello = e.start().send;
        ASSERT_GT(hello.size(), 100u);
        // Offsets into the record: 5 bytes of record header, 4 of handshake header and 2 of
        // version put the random at 11..43; the session id length is at 43, the id at 44..76, the
        // suite list length at 76..78 and the first suite at 78.
        Buf random(hello.begin() + 11, hello.begin() + 43);
        Buf sid(hello.begin() + 44, hello.begin() + 76);
        Buf share(hello.end() - 32, hello.end());
        // With the CPU unknown, a first suite byte of 0xC0 selects the aesHw order, since the
        // other order starts with 0xCC.
        bool aesHw = hw.value_or(hello[78] == 0xC0);
        EXPECT_EQ(hello, expectedHello(random, sid, share, sni, aesHw)) << sni;
        // Fresh randomness each time.
        Engine other({}, sni);
        Buf again = other.start().send;
        // Two engines giving the same random or key share would mean fixed randomness, which the
        // byte comparison above cannot see.
        EXPECT_NE(Buf(again.begin() + 11, again.begin() + 43), random);
        EXPECT_NE(Buf(again.end() - 32, again.end()), share);
    }
}

// A server name is sent as given, however long: past 2^14 bytes the
// ClientHello goes on in a second record; past what its length fields hold
// nothing is sent and the handshake fails.
TEST(ClientHello, LongServerNameSpansRecordsOrFails) {
    // 20000 bytes exceed a record's 2^14-byte body yet still fit the 16-bit length fields of the
    // name.
    const std::string name(20000, 'a');
    Engine e({}, name);
    auto step = e.start();
    ASSERT_EQ(step.status, Status::NeedMore) << step.error.message;
    // Exactly two records: the hello is just over 20000 bytes, more than one record holds and less
    // than two.
    auto recs = records(step.send);
    ASSERT_EQ(recs.size(), 2u);
    for (const auto& r : recs) {
        EXPECT_EQ(r.type, 22);
        EXPECT_EQ(r.version, 0x0301);
        EXPECT_LE(r.body.size(), 16384u);
    }
    // recordBodies joins the handshake record bodies, removing the record framing so offsets are
    // taken within the message itself.
    Buf message = recordBodies(step.send, 22);
    ASSERT_GT(message.size(), 20000u);
    // Without the 5-byte record header every offset is five less than in the single-record test:
    // random at 6..38, session id at 39..71, first suite at 73.
    Buf random(message.begin() + 6, message.begin() + 38);
    Buf sid(message.begin() + 39, message.begin() + 71);
    Buf share(message.end() - 32, message.end());
    bool aesHw = cpuHasAesAndClmul().value_or(message[73] == 0xC0);
    Buf expected = expectedHello(random, sid, share, name, aesHw);
    // expectedHello wraps the message in one record, so its 5-byte header is dropped before
    // comparing.
    EXPECT_EQ(message, Buf(expected.begin() + 5, expected.end()));

    // 70000 bytes overflow the 16-bit extension and name lengths, so start() fails before any byte
    // goes out.
    Engine tooLong({}, std::string(70000, 'a'));
    step = tooLong.start();
    ASSERT_EQ(step.status, Status::Failed);
    EXPECT_EQ(step.error.message, "local error: tls: internal error");
    EXPECT_TRUE(step.send.empty());
}

// One hostile server input and the exact outcome expected of it.
struct Row {
    const char* name;
    Buf server;         // what the server sends
    bool eofAfter;      // then closes
    std::string text;   // the error
    int alert;          // alert description sent, -1 for none
    platform::ErrorKind kind = platform::ErrorKind::Other;  // kept from the layer that failed
};

TEST(EngineFailures, TextsAndAlerts) {
    // The asserts stop the test if a fixture file is missing or empty, so the rows that use these
    // leaves never run on an empty file.
    Buf dsaLeaf = peers::readFile(peers::path("dsa.der"));
    Buf rsaLeaf = peers::readFile(peers::path("rsa.der"));
    ASSERT_FALSE(dsaLeaf.empty());
    ASSERT_FALSE(rsaLeaf.empty());
    Buf sh = record(22, serverHello12());
    // A Certificate message header whose 24-bit length 0x010001 is 65537, one past the limit in
    // the row's text; no body follows, so the declared size alone must fail it.
    Buf bigHeader = record(22, {11, 0x01, 0x00, 0x01});
    std::vector<Row> rows = {
        {"plain http", Buf{'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '4', '0', '0'}, false,
         "tls: first record does not look like a TLS handshake", -1},
        {"record version too high", record(22, {2, 0, 0, 0}, 0x1000), false,
         "tls: first record does not look like a TLS handshake", -1},
        {"ssl3 server", record(22, serverHello12(0x0300, 0x002F), 0x0300), false,
         "tls: server selected unsupported protocol version 300", 70},
        {"fatal alert", record(21, {2, 40}), false, "remote error: tls: handshake failure", -1},
        {"unknown alert code", record(21, {2, 201}), false, "remote error: tls: alert(201)", -1},
        {"close notify", record(21, {1, 0}), false, "EOF", -1},
        {"warning ignored then eof", record(21, {1, 112}), true, "EOF", -1},
        {"eof inside record", Buf{22, 3, 3, 0, 50, 2, 0}, true, "unexpected EOF", -1},
        {"eof between records", sh, true, "EOF", -1},
        {"downgrade marker 1.2", record(22, serverHello12(0x0303, 0xC02F, {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1})),
         false, "tls: downgrade attempt detected, possibly due to a MitM attack or a broken middlebox", 47},
        {"downgrade marker 1.1", record(22, serverHello12(0x0302, 0xC013, {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0}), 0x0302),
         false, "tls: downgrade attempt detected, possibly due to a MitM attack or a broken middlebox", 47},
        {"message over limit", cat({sh, bigHeader}), false,
         "tls: handshake message of length 65537 bytes exceeds maximum of 65536 bytes", 80},
        {"empty certificate 1.2", cat({sh, record(22, certificate12({}))}), false, "tls: unexpected message", 10},
        {"unparseable leaf", cat({sh, record(22, certificate12({Buf{0x30, 0x03, 0x02, 0x01, 0x01}}))}), false,
         "tls: failed to parse certificate from server: ", 42},
        {"unparseable second", cat({sh, record(22, certificate12({rsaLeaf, Buf{0x30, 0x00}}))}), false,
         "tls: failed to parse certificate from server: ", 42},
        {"leaf the parser refuses", cat({sh, record(22, certificate12({cat({CertParts{}.der(), {0x00}})}))}), false,
         "tls: failed to parse certificate from server: x509: trailing data", 42,
         platform::ErrorKind::Refusal},
        {"dsa leaf", cat({sh, record(22, certificate12({dsaLeaf}))}), false,
         "tls: server's certificate contains an unsupported type of public key: DSA", 43},
        {"gcm suite below 1.2", record(22, serverHello12(0x0302, 0xC02F), 0x0302), false,
         "tls: server chose an unconfigured cipher suite", 47},
        {"suite not offered", record(22, serverHello12(0x0303, 0xC027)), false,
         "tls: server chose an unconfigured cipher suite", 47},
    };
    for (const auto& row : rows) {
        Engine e({}, "");
        e.start();
        // Bytes arrive one at a time: reassembly must not change the outcome.
        platform::tls::Step step;
        std::size_t i = 0;
        // Stops at the first step that is not NeedMore, so bytes after a failure are never fed.
        for (; i < row.server.size() && step.status == Status::NeedMore; ++i)
            step = e.feed(platform::bytes::Bytes(&row.server[i], 1));
        // End of stream is signalled only for rows that ask for it, and only while the engine is
        // still waiting.
        if (step.status == Status::NeedMore && row.eofAfter) step = e.endOfStream();
        ASSERT_EQ(step.status, Status::Failed) << row.name;
        // Compared as a prefix; a row whose text ends in a space expects parser detail after it,
        // and the next line checks that some is present.
        EXPECT_EQ(step.error.message.substr(0, row.text.size()), row.text) << row.name;
        if (row.text.back() == ' ') { EXPECT_GT(step.error.message.size(), row.text.size()) << row.name; }
        EXPECT_EQ(step.error.kind, row.kind) << row.name;
        // Rows without an alert expect the no-code value and nothing to send.
        EXPECT_EQ(step.error.code, row.alert < 0 ? platform::kNoCode : row.alert) << row.name;
        if (row.alert < 0) {
            EXPECT_TRUE(step.send.empty()) << row.name;
        } else {
            // An alert record is 7 bytes: a 5-byte header, the level 2 (fatal) at index 5 and the
            // description at index 6.
            ASSERT_EQ(step.send.size(), 7u) << row.name;
            EXPECT_EQ(step.send[0], 21) << row.name;
            EXPECT_EQ(step.send[5], 2) << row.name;
            EXPECT_EQ(step.send[6], row.alert) << row.name;
        }
    }
}

TEST(EngineFailures, AlertTexts) {
    EXPECT_EQ(platform::tls::alertText(0), "tls: close notify");
    EXPECT_EQ(platform::tls::alertText(51), "tls: error decrypting message");
    EXPECT_EQ(platform::tls::alertText(120), "tls: no application protocol");
    // A code with no name, such as 255, falls back to the numeric form.
    EXPECT_EQ(platform::tls::alertText(255), "tls: alert(255)");
}

}  // namespace
