// The committed certificate seeds of the fuzz targets, each parsed and
// rendered, and fed to the renderer target's own harness (which aborts on a
// broken invariant), so that neither the seeds nor the harness rot unseen.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/x509/oids.h"
#include "platform/x509/x509.h"
#include "scrivlet/scrivlet.h"

extern "C" int LLVMFuzzerInitialize(int*, char***);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;
namespace x509 = platform::x509;

TEST(FuzzSeeds, EveryCertificateParsesAndRenders) {
    // The seeds that show the renderer's own refusals.
    const std::map<std::string, std::string> refused = {
        {"ed25519.der", "scrivlet: Unknown public key type"},
        {"comment-not-a-string.der", "scrivlet: Error parsing OID 2.16.840.1.113730.1.13"},
        {"repeated-usages-over-cap.der", "scrivlet: Certificate text too long"},
    };
    LLVMFuzzerInitialize(nullptr, nullptr);
    std::set<x509::ExtensionKind> extensions;
    std::set<x509::PublicKeyAlgorithm> keys;
    std::set<x509::Curve> curves;
    std::set<int> versions;
    bool uniqueIds = false;
    std::size_t seen = 0;
    for (const char* dir : {"fuzz/x509/seeds", "fuzz/scrivlet/seeds"}) {
        for (const auto& entry : fs::directory_iterator(fs::path(PAGENT_SOURCE_DIR) / dir)) {
            const std::string name = entry.path().filename().string();
            SCOPED_TRACE(name);
            std::ifstream in(entry.path(), std::ios::binary);
            const std::vector<std::uint8_t> der(std::istreambuf_iterator<char>(in), {});
            ++seen;
            auto cert = x509::parseCertificate(der);
            ASSERT_TRUE(cert) << cert.error().message;
            auto text = scrivlet::CertificateText(*cert);
            if (auto it = refused.find(name); it != refused.end()) {
                ASSERT_FALSE(text);
                EXPECT_EQ(text.error().message, it->second);
            } else {
                ASSERT_TRUE(text) << text.error().message;
            }
            LLVMFuzzerTestOneInput(der.data(), der.size());

            for (const auto& ext : cert->extensions) extensions.insert(x509::extensionKind(ext.id));
            keys.insert(cert->publicKeyAlgorithm);
            if (auto* ec = std::get_if<x509::EcdsaPublicKey>(&cert->publicKey)) curves.insert(ec->curve);
            versions.insert(cert->version);
            uniqueIds |= !cert->issuerUniqueId.empty() && !cert->subjectUniqueId.empty();
        }
    }
    EXPECT_GE(seen, 30u);
    // What the seeds are there to cover.
    EXPECT_EQ(extensions.size(), 12u);  // every kind the renderer tells apart, Unknown included
    using K = x509::PublicKeyAlgorithm;
    EXPECT_EQ(keys, (std::set<K>{K::RSA, K::DSA, K::ECDSA, K::Ed25519}));
    using C = x509::Curve;
    EXPECT_EQ(curves, (std::set<C>{C::P224, C::P256, C::P384, C::P521}));
    EXPECT_EQ(versions, (std::set<int>{1, 2, 3}));
    EXPECT_TRUE(uniqueIds);
}

}  // namespace
