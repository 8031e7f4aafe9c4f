// Install from the command line with Ed25519-signed packages beside DSA-signed ones, and
// the [Signatures] policy of vxqkrtd.ini: every refusal answers 26, installs nothing and
// says why in the log.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/package_test_fixture.h"
#include "tests/e2e/run_program.h"
#include "tests/support/shell.h"
#include "tests/support/test_root.h"

namespace {

namespace fs = std::filesystem;
using test_support::readHostFile;
using test_support::Sample;
using test_support::writeHostFile;

// Each test runs its own copy of vxqkrtd in C:\Tarvo, so that its vxqkrtd.ini is its own.
// The trusted keys are the suite's DSA key as KRTA and an Ed25519 key of the test as KRTB.
class InstallSignaturesTest : public test_support::PackageTest {
  protected:
    void SetUp() override {
        PackageTest::SetUp();
        fs::create_directories(onDriveC("Tarvo"));
        program_ = onDriveC("Tarvo/vxqkrtd");
        fs::copy_file(builtProgram("krtservice/vxqkrtd"), program_);
        vxqpkg({"keygen", "--id", "KRTB", "--private", hostPath("ed.pem"), "--public",
                hostPath("ed.pub")});
        trust("", "");
    }

    // Trusts KRTA and KRTB with `krtaLimits` and `krtbLimits` added to their sections.
    void trust(const std::string& krtaLimits, const std::string& krtbLimits) {
        writeHostFile(hostPath("keys.ini"), readHostFile(keyFile(".pub")) + krtaLimits +
                                                readHostFile(hostPath("ed.pub")) + krtbLimits);
        environment_.set("VXQKRT_KEYS", hostPath("keys.ini"));
    }
    void settings(const std::string& lines) {
        writeHostFile(onDriveC("Tarvo/vxqkrtd.ini"), "[Signatures]\r\n" + lines);
    }
    // Builds the package of `sample` and signs it with the Ed25519 key under `id`.
    std::string edPackage(const Sample& sample, const std::string& id = "KRTB") {
        const std::string path = buildUnsigned(sample);
        vxqpkg({"sign", "--key", hostPath("ed.pem"), "--id", id, path});
        return path;
    }
    std::string log() const { return readHostFile(onDriveC("WINDOWS/vxqkrt.log")); }
    // The files below C:\Pkgs, where the samples install.
    int installedFiles() const {
        int count = 0;
        if (fs::exists(onDriveC("Pkgs"))) {
            for (const auto& entry : fs::recursive_directory_iterator(onDriveC("Pkgs")))
                count += entry.is_regular_file() ? 1 : 0;
        }
        return count;
    }
    std::string query() { return vxqkrtd({"query"}).err; }
    std::string refused(const std::string& file) { return "26\n26,,," + file + ",0\n"; }

    const Sample app_{"app", "1.0", {{"bin/app.exe", "app 1.0\n"}, {"readme.txt", "1.0\n"}}};
};

TEST_F(InstallSignaturesTest, AnEd25519SignedPackageInstallsAndEachFaultIsRefused) {
    const std::string good = edPackage(app_);
    const std::string bytes = readHostFile(good);
    const size_t lineEnd = bytes.find('\n') + 1;
    const std::string line = bytes.substr(0, lineEnd);
    ASSERT_EQ(line.rfind(";EDSIG:KRTB:", 0), 0u) << line;
    std::string changed = bytes;
    changed[changed.size() - 20] ^= 1;
    const std::string otherId = edPackage({"other", "1.0", {{"o.txt", "o\n"}}}, "KRTC");
    const std::string dsa = package({"dsa", "1.0", {{"d.txt", "d\n"}}});
    static const struct {
        const char* what;
        const char* krtaLimits;
        const char* krtbLimits;
        const char* reason;  // in the log
    } cases[] = {
        {"one changed byte", "", "", "signature does not verify (EDSIG, key KRTB)"},
        {"wrong key id", "", "", "no key with the signature's id (EDSIG, key KRTC)"},
        {"expired key", "", "expires=2001-09-30\n", "key has expired (EDSIG, key KRTB)"},
        {"revoked key", "", "revoked=yes\n", "key is revoked (EDSIG, key KRTB)"},
        {"both markers", "", "", "signature line is malformed"},
        {"truncated signature", "", "", "signature line is malformed"},
        {"revoked DSA key", "revoked=yes\n", "", "key is revoked (DSASIG, key KRTA)"},
    };
    const std::string files[] = {
        changed,
        readHostFile(otherId),
        bytes,
        bytes,
        ";DSASIG:KRTA:1:2 " + line.substr(1) + bytes.substr(lineEnd),
        line.substr(0, line.size() - 3) + "\n" + bytes.substr(lineEnd),
        readHostFile(dsa),
    };
    EXPECT_EQ(install({good}), "0\n0,app,1.0," + good + ",0\n");
    EXPECT_EQ(vxqkrtd({"remove", "app"}).err, "0\n");
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string file = hostPath("pkgs/case" + std::to_string(i) + ".pkg");
        writeHostFile(file, files[i]);
        trust(cases[i].krtaLimits, cases[i].krtbLimits);
        EXPECT_EQ(install({file}), refused(file)) << cases[i].what;
        EXPECT_EQ(query(), "0\n") << cases[i].what;
        EXPECT_EQ(installedFiles(), 0) << cases[i].what;
        EXPECT_NE(log().find("Package file " + file + " refused: " + cases[i].reason),
                  std::string::npos)
            << cases[i].what;
    }
    // A key that expires today (UTC) still verifies.
    const std::string today = test_support::shell("date -u +%Y-%m-%d").substr(0, 10);
    trust("", "expires=" + today + "\n");
    EXPECT_EQ(install({good}), "0\n0,app,1.0," + good + ",0\n");
}

TEST_F(InstallSignaturesTest, DsaSignaturesCountUnlessAcceptDsaIsOff) {
    const std::string dsa = package(app_);
    ASSERT_EQ(readHostFile(dsa).rfind(";DSASIG:KRTA:", 0), 0u);
    const std::string ed = edPackage({"lib", "1.0", {{"lib.dll", "lib\n"}}});
    EXPECT_EQ(install({dsa}), "0\n0,app,1.0," + dsa + ",0\n");
    EXPECT_EQ(vxqkrtd({"remove", "app"}).err, "0\n");

    settings("AcceptDSA=Off\r\n");
    EXPECT_EQ(install({ed, dsa}), refused(dsa));
    EXPECT_EQ(query(), "0\n");
    EXPECT_NE(log().find("Package file " + dsa +
                         " refused: DSA signatures are not accepted ([Signatures] AcceptDSA is "
                         "off) (DSASIG, key KRTA)"),
              std::string::npos)
        << log();
    EXPECT_EQ(install({ed}), "0\n0,lib,1.0," + ed + ",0\n");

    // The exemption file: signed with DSA it no longer counts; with Ed25519 it does.
    const std::string plain = buildUnsigned({"plain", "1.0", {{"p.txt", "p\n"}}});
    const std::string exemption = onDriveC("vxqnosigs.ini");
    writeHostFile(exemption, "[networks]\r\nlab=192.0.0.192\r\n");
    vxqpkg({"sign", "--key", keyFile(".pem"), "--id", "KRTA", exemption});
    EXPECT_EQ(install({plain}), refused(plain));
    EXPECT_NE(log().find("Exemption file C:\\vxqnosigs.ini not used: DSA signatures are not "
                         "accepted"),
              std::string::npos)
        << log();
    settings("AcceptDSA=On\r\n");
    EXPECT_EQ(install({plain}), "0\n0,plain,1.0," + plain + ",0\n");
    EXPECT_EQ(vxqkrtd({"remove", "plain"}).err, "0\n");
    settings("AcceptDSA=Off\r\n");
    vxqpkg({"sign", "--key", hostPath("ed.pem"), "--id", "KRTB", exemption});
    EXPECT_EQ(install({plain}), "0\n0,plain,1.0," + plain + ",0\n");
}

TEST_F(InstallSignaturesTest, RequireSha256SumsRefusesPackagesWithSha1SumsOnly) {
    const std::string full = edPackage(app_);
    // The same kind of package with the SHA-256 sums taken out of its header.
    const std::string sha1Only = buildUnsigned({"lib", "1.0", {{"lib.dll", "lib\n"}}});
    const std::string stripped = std::regex_replace(
        readHostFile(sha1Only), std::regex("\t*<SHA256Sum>[^<]*</SHA256Sum>\n"), std::string());
    ASSERT_EQ(stripped.find("SHA256Sum"), std::string::npos);
    ASSERT_NE(stripped.find("<SHASum>"), std::string::npos);
    writeHostFile(sha1Only, stripped);
    vxqpkg({"sign", "--key", hostPath("ed.pem"), "--id", "KRTB", sha1Only});
    const std::string bundle = hostPath("pkgs/suite.pkg");
    vxqpkg({"bundle", "-o", bundle, full, sha1Only});
    vxqpkg({"sign", "--key", hostPath("ed.pem"), "--id", "KRTB", bundle});

    settings("RequireSHA256Sums=On\r\n");
    EXPECT_EQ(install({full, sha1Only}), "26\n26,lib,1.0," + sha1Only + ",0\n");
    // A bundle's members count as packages of their own.
    EXPECT_EQ(install({bundle}).rfind("26\n26,lib,1.0,", 0), 0u);
    EXPECT_EQ(query(), "0\n");
    EXPECT_NE(log().find("refused: no SHA-256 sum for lib.dll ([Signatures] RequireSHA256Sums "
                         "is on)"),
              std::string::npos)
        << log();

    // What has both sums installs; the database keeps both and verify reads the SHA-256 one.
    EXPECT_EQ(install({full}), "0\n0,app,1.0," + full + ",0\n");
    const std::string database = readHostFile(onDriveC("WINDOWS/vxqkrt.db"));
    EXPECT_NE(database.find("<SHA256Sum>"), std::string::npos);
    EXPECT_NE(database.find("<SHASum>"), std::string::npos);
    EXPECT_EQ(vxqkrtd({"verify"}).err, "0\n");
    writeHostFile(onDriveC("Pkgs/app/readme.txt"), "1.1\n");
    EXPECT_EQ(vxqkrtd({"verify"}).err, "5\n5,app,1.0,C:\\Pkgs\\app\\readme.txt,0\n");

    // Off, as by default, a package with SHA-1 sums only installs as ever.
    settings("RequireSHA256Sums=Off\r\n");
    EXPECT_EQ(install({sha1Only}), "0\n0,lib,1.0," + sha1Only + ",0\n");
    EXPECT_EQ(vxqkrtd({"verify", "lib"}).err, "0\n");
}

}  // namespace
