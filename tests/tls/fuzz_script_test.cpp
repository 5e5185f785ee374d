// The fuzz target's scripted server, run on its committed seeds: every valid
// script must still complete the handshake it names, and the mutated ones
// must still fail with their text, so the harness cannot rot unnoticed.
// PAGENT_WRITE_SEEDS=1 writes the seed files from the table instead of
// checking them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "fuzz/tls/script.h"

namespace {

using namespace fuzztls;
using platform::tls::Status;

// The seeds are read from and written to the source tree, so a write run replaces the committed
// files themselves.
const std::string kSeeds = std::string(PAGENT_SOURCE_DIR) + "/fuzz/tls/seeds";

// A seed's name is also its file name under kSeeds.
struct Seed {
    const char* name;
    Script script;
    std::uint16_t suite = 0;  // of a completed handshake
    std::string text{};       // the failure's text; empty: the handshake completes
};

// Takes a partial script, usually written with designated initializers, and overwrites only its
// version and its suite, the suite set through suiteChoice.
Script tls13(std::uint16_t suite, Script s = {}) {
    s.version = Version::Tls13;
    s.suite = suiteChoice(Version::Tls13, suite);
    return s;
}
// The same for the versions below TLS 1.3, with the version passed in.
Script below13(Version v, std::uint16_t suite, Script s = {}) {
    s.version = v;
    s.suite = suiteChoice(v, suite);
    return s;
}

// Values the script format reads for these fields; kCutInTwo is 2 while Framing::CutInTwo is that
// enum's fourth member, so these follow the script's own numbering, not Framing's.
constexpr std::uint8_t kP256 = 2, kP384 = 3, kEd25519 = 4, kDsa = 5;  // Script::leaf
constexpr std::uint8_t kSecp256r1 = 1, kSecp384r1 = 2, kSecp521r1 = 3;  // Script::group
constexpr std::uint8_t kOneRecord = 1, kCutInTwo = 2, kOneByte = 3;   // Script::framing

std::vector<Seed> seeds() {
    using V = Version;
    // Completing seeds name the suite they must finish with; failing seeds keep suite 0 and give
    // their text. Mutation offsets count from the message start: 4 + 35 skips the 4-byte handshake
    // header, 2-byte version, 32-byte random and session id length to the id's first byte, and 4 +
    // 69 skips a further 32-byte id and 2-byte suite to the compression byte.
    return {
        // TLS 1.3, as the scripted servers of tls13_test play it.
        {"tls13-aes128", tls13(0x1301), 0x1301},
        {"tls13-certificate-request", tls13(0x1301, {.options = CertificateRequest | RequestContext}), 0x1301},
        {"tls13-hrr-secp256r1-cookie", tls13(0x1301, {.group = kSecp256r1, .options = Cookie}), 0x1301},
        {"tls13-hrr-cookie-only", tls13(0x1303, {.options = HelloRetry | ChangeCipherSpecs}), 0x1303},
        {"tls13-hrr-secp521r1", tls13(0x1302, {.group = kSecp521r1, .framing = kOneRecord}), 0x1302},
        {"tls13-hello-cut", tls13(0x1301, {.framing = kCutInTwo, .readSize = 7}), 0x1301},
        {"tls13-one-byte-records", tls13(0x1303, {.framing = kOneByte}), 0x1303},
        {"tls13-ccs-and-warning", tls13(0x1301, {.options = ChangeCipherSpecs | WarningAlerts | MoreExtensions}),
         0x1301},
        {"tls13-ecdsa-p384", tls13(0x1302, {.leaf = kP384, .extra = 2}), 0x1302},
        {"tls13-ed25519", tls13(0x1301, {.leaf = kEd25519}), 0x1301},
        {"tls13-dsa-intermediate", tls13(0x1301, {.extra = 4 * 4 + 1}), 0x1301},
        // TLS 1.2, as tls12_test's server and the real peers play it.
        {"tls12-ecdhe-rsa-aes128gcm", below13(V::Tls12, 0xC02F), 0xC02F},
        {"tls12-ecdhe-rsa-status", below13(V::Tls12, 0xC030, {.options = CertificateStatus | MoreExtensions}),
         0xC030},
        {"tls12-ecdhe-rsa-hello-requests",
         below13(V::Tls12, 0xCCA8, {.options = HelloRequests | WarningAlerts, .framing = kOneRecord}), 0xCCA8},
        {"tls12-ecdhe-ecdsa", below13(V::Tls12, 0xC02B, {.group = kSecp256r1}), 0xC02B},
        {"tls12-ecdhe-ecdsa-p384",
         below13(V::Tls12, 0xC02C, {.group = kSecp384r1, .leaf = kP384, .framing = kCutInTwo}), 0xC02C},
        {"tls12-ecdhe-ed25519", below13(V::Tls12, 0xCCA9, {.leaf = kEd25519}), 0xCCA9},
        {"tls12-rsa-kx", below13(V::Tls12, 0x009C, {.options = CertificateRequest}), 0x009C},
        {"tls12-rsa-cbc", below13(V::Tls12, 0x0035, {.options = SessionId | SupportedVersions, .readSize = 1}),
         0x0035},
        {"tls12-ecdhe-rsa-cbc", below13(V::Tls12, 0xC013, {.framing = kOneByte}), 0xC013},
        {"tls11-ecdhe-rsa-cbc", below13(V::Tls11, 0xC014), 0xC014},
        {"tls11-rsa-3des", below13(V::Tls11, 0x000A, {.options = NoRenegotiationInfo}), 0x000A},
        {"tls10-ecdhe-rsa-cbc", below13(V::Tls10, 0xC013), 0xC013},
        {"tls10-ecdhe-ecdsa-cbc", below13(V::Tls10, 0xC009, {.group = kSecp521r1}), 0xC009},
        {"tls10-rsa-cbc", below13(V::Tls10, 0x002F, {.options = CertificateStatus | CertificateRequest}), 0x002F},
        {"tls10-ecdhe-rsa-3des", below13(V::Tls10, 0xC012), 0xC012},
        // Failures the engine's tests name, reached through the script.
        {"tls13-bad-signature", tls13(0x1301, {.options = BadSignature}), 0,
         "tls: invalid signature by the server certificate: fuzz signature mismatch"},
        {"tls13-pkcs1-scheme", tls13(0x1301, {.scheme = 6}), 0,
         "tls: certificate used with invalid signature algorithm"},
        {"tls13-dsa-leaf", tls13(0x1301, {.leaf = kDsa}), 0,
         "tls: server's certificate contains an unsupported type of public key: DSA"},
        {"tls13-bad-finished",
         tls13(0x1301, {.mutations = {{.message = 4, .offset = 4, .op = Op::Xor, .value = 1}}}), 0,
         "tls: invalid server finished hash"},
        {"tls13-empty-certificate",
         tls13(0x1301, {.mutations = {{.message = 2, .offset = 1, .op = Op::Cut},
                                      {.message = 2, .offset = 1, .op = Op::Insert},
                                      {.message = 2, .offset = 1, .op = Op::Insert},
                                      {.message = 2, .offset = 1, .op = Op::Insert}}}),
         0, "tls: received empty certificates message"},
        // A HelloRetryRequest is held to ServerHello's checks and settles TLS 1.3.
        {"tls13-hrr-session-id-echo",
         tls13(0x1301, {.group = kSecp256r1, .mutations = {{.message = 0, .offset = 4 + 35, .op = Op::Xor}}}), 0,
         "tls: server echoed an invalid session_id"},
        {"tls13-hrr-compression",
         tls13(0x1301, {.group = kSecp256r1, .mutations = {{.message = 0, .offset = 4 + 69, .op = Op::Set, .value = 1}}}),
         0, "tls: server selected unsupported compression format"},
        {"tls13-hrr-warning-alert", tls13(0x1301, {.group = kSecp256r1, .options = WarningAlerts}), 0,
         "remote error: tls: unrecognized name"},
        {"tls13-hrr-cookie-too-long", tls13(0x1301, {.options = HelloRetry | LongCookie}), 0,
         "local error: tls: internal error"},
        {"tls12-bad-signature", below13(V::Tls12, 0xC02F, {.options = BadSignature}), 0,
         "tls: invalid signature by the server certificate: fuzz signature mismatch"},
        {"tls12-bad-finished",
         below13(V::Tls12, 0xC02F, {.mutations = {{.message = 5, .offset = 6, .op = Op::Xor, .value = 1}}}), 0,
         "tls: server's Finished message was incorrect"},
        {"tls12-ssl3-version",
         below13(V::Tls12, 0xC02F, {.mutations = {{.message = 0, .offset = 5, .op = Op::Set, .value = 0}}}), 0,
         "tls: server selected unsupported protocol version 300"},
        {"tls12-end-early", below13(V::Tls12, 0xC02F, {.options = EndEarly}), 0, "EOF"},
        {"tls10-cut-short", below13(V::Tls10, 0x002F, {.options = CutShort}), 0, "unexpected EOF"},
        {"raw-plain-http", {.version = Version::Raw, .raw = {0, 'H', 'T', 'T', 'P', '/', '1', '.', '1'}}, 0,
         "tls: first record does not look like a TLS handshake"},
    };
}

TEST(FuzzSeeds, EachSeedReachesItsOutcome) {
    // Any value of the variable, even an empty one, turns writing on; the seeds are still read
    // back and run afterwards.
    const bool write = std::getenv("PAGENT_WRITE_SEEDS") != nullptr;
    for (const auto& seed : seeds()) {
        const std::string file = kSeeds + "/" + seed.name;
        const auto bytes = encode(seed.script);
        if (write) {
            // The temporary stream is closed at the end of this statement, so the read below sees
            // the bytes just written.
            std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                        static_cast<std::streamsize>(bytes.size()));
        }
        // A missing file reads as no bytes and fails the comparison below rather than the open.
        std::ifstream f(file, std::ios::binary);
        std::vector<std::uint8_t> stored{std::istreambuf_iterator<char>(f), {}};
        EXPECT_EQ(stored, bytes) << seed.name << ": the committed seed is not the table's script";
        // The stored bytes are run, not the table's encoding, so a file that has drifted is still
        // exercised as it stands.
        auto r = run(stored);
        if (seed.text.empty()) {
            EXPECT_EQ(r.status, Status::Done) << seed.name << ": " << r.error;
            EXPECT_EQ(r.suite, seed.suite) << seed.name;
            const std::uint16_t versions[] = {0x0304, 0x0303, 0x0302, 0x0301};
            // Indexed by the Version enumerator, so Tls13, Tls12, Tls11 and Tls10 must be its
            // values 0 to 3 in that order; only completing seeds reach this, and the raw seed
            // always fails.
            EXPECT_EQ(r.version, versions[static_cast<int>(seed.script.version)]) << seed.name;
        } else {
            EXPECT_EQ(r.status, Status::Failed) << seed.name;
            // The whole text must match, not just a prefix as in the engine's failure rows.
            EXPECT_EQ(r.error, seed.text) << seed.name;
        }
    }
}

// With the check above, files and table entries match one to one: an entry without a file fails
// there, and a stray file fails here.
TEST(FuzzSeeds, EverySeedFileIsInTheTable) {
    std::set<std::string> named;
    for (const auto& seed : seeds()) named.insert(seed.name);
    // directory_iterator throws if the seeds directory is missing, which fails the test.
    for (const auto& entry : std::filesystem::directory_iterator(kSeeds))
        EXPECT_TRUE(named.count(entry.path().filename().string())) << entry.path();
}

// The input a fuzzer starts from completes a TLS 1.3 handshake.
TEST(FuzzSeeds, EmptyInputCompletes) {
    // An empty input must still yield a script that completes a TLS 1.3 handshake, so a fuzzer
    // with no corpus starts from a working handshake.
    auto r = run({});
    EXPECT_EQ(r.status, Status::Done) << r.error;
    EXPECT_EQ(r.version, 0x0304);
}

}  // namespace
