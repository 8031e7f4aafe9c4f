// vxqpkg with Ed25519 keys, its default: what keygen, build, sign and check write, checked
// with the openssl command line and sha256sum.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/text_utils.h"
#include "host/text_encoding.h"
#include "krtlib/package_header.h"
#include "tests/e2e/run_program.h"
#include "tests/support/shell.h"
#include "tests/support/test_root.h"

namespace {

namespace fs = std::filesystem;
using test_support::readHostFile;
using test_support::shell;
using test_support::writeHostFile;

// Runs the built vxqpkg and holds the key files, packages, exit codes and messages it produces
// against what openssl, sha1sum and sha256sum say about the same bytes. One test follows a key
// from keygen through a signed package to a verification by openssl. The other checks one signed
// package against several key files and then signs it again with another type of key. Both call
// signedPackage, which reads a private key from disk, so keygen has to run before it.
class VxqpkgEd25519Test : public test_support::MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        // A value inherited from the caller's environment would otherwise decide which keys check
        // knows.
        environment_.unset("VXQKRT_KEYS");
    }
    ProgramRun vxqpkg(const std::vector<std::string>& arguments) {
        return runProgram(builtProgram("tools/vxqpkg"), arguments);
    }
    // The first argument, the command name, labels a failure, so the list must not be empty. A
    // failed expectation does not end the calling test.
    void expectSuccess(const std::vector<std::string>& arguments) {
        ProgramRun run = vxqpkg(arguments);
        EXPECT_EQ(run.exitCode, 0) << arguments.front() << ": " << run.err;
    }
    // The lower-case hex of `bytes`.
    static std::string hex(const std::string& bytes) {
        std::string text = hexEncode(bytes);
        // The key section and the signature line hold lower-case digits. The cast to unsigned char
        // is needed because tolower is undefined for negative char values.
        for (char& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }
    // A package of one file, built and then signed with `key` under `id`.
    std::string signedPackage(const std::string& key, const std::string& id) {
        // The tree, header.xml and demo.pkg have fixed names, so a second call in one test would
        // write over the first package.
        fs::create_directories(hostPath("tree"));
        writeHostFile(hostPath("tree/file.txt"), "content of the tree\n");
        writeHostFile(hostPath("header.xml"), "<KRTHeader><Name>demo</Name></KRTHeader>\n");
        const std::string package = hostPath("demo.pkg");
        expectSuccess({"build", "--header", hostPath("header.xml"), "--root", hostPath("tree"),
                       "-o", package});
        // Without -o, sign rewrites the package in place, so the path returned names the signed
        // file.
        expectSuccess({"sign", "--key", hostPath(key), "--id", id, package});
        return package;
    }
};

TEST_F(VxqpkgEd25519Test, KeygenMakesEd25519KeysWhoseSignaturesOpensslVerifies) {
    int status = 0;
    (void)shell("command -v openssl >/dev/null", status);
    // The shell reports a non-zero status when the command is not found; the skip also leaves the
    // test body.
    if (status != 0)
        GTEST_SKIP() << "no openssl command line";
    expectSuccess(
        {"keygen", "--id", "KRTB", "--private", hostPath("k.pem"), "--public", hostPath("k.pub")});
    struct stat mode {};
    ASSERT_EQ(::stat(hostPath("k.pem").c_str(), &mode), 0);
    // The mask drops the file type bits: a regular file with mode 0100600 gives 0600, readable and
    // writable by its owner alone.
    EXPECT_EQ(mode.st_mode & 0777, 0600u);
    // The public section holds the key openssl reads from the private one.
    const std::string raw =
        shell("openssl pkey -in '" + hostPath("k.pem") + "' -pubout -outform DER | tail -c 32");
    // The DER form of an Ed25519 public key ends in its 32 raw bytes, so tail drops the prefix
    // that names the algorithm. If openssl fails, the length is wrong and the test stops here.
    ASSERT_EQ(raw.size(), 32u);
    EXPECT_EQ(readHostFile(hostPath("k.pub")), "[KRTB]\ntype=ed25519\nkey=" + hex(raw) + "\n");

    const std::string package = signedPackage("k.pem", "KRTB");
    const std::string bytes = readHostFile(package);
    // One past the newline, so the line keeps its newline and the content starts right after it.
    // With no newline, npos + 1 wraps to 0, the line is empty and the match below fails.
    const size_t lineEnd = bytes.find('\n') + 1;
    const std::string line = bytes.substr(0, lineEnd);
    std::smatch parts;
    // An Ed25519 signature is 64 bytes, hence exactly 128 hex digits.
    ASSERT_TRUE(std::regex_match(line, parts, std::regex(";EDSIG:KRTB:([0-9a-f]{128})\n"))) << line;
    // The header records both sums of the file, as sha1sum and sha256sum give them.
    PackageHeader header(host::ansiToWide(package).c_str());
    FileEntryList files;
    ASSERT_EQ(header.GetFiles(files), 0);
    ASSERT_EQ(files.count(), 1);
    const std::string file = hostPath("tree/file.txt");
    // The tools print the digest first and then the file name; 40 hex digits are the 20 bytes of
    // SHA-1, 64 the 32 bytes of SHA-256.
    EXPECT_EQ(host::wideToAnsi(files.get(0)->SHASum.view()),
              shell("sha1sum '" + file + "'").substr(0, 40));
    EXPECT_EQ(host::wideToAnsi(files.get(0)->SHA256Sum.view()),
              shell("sha256sum '" + file + "'").substr(0, 64));

    // openssl verifies the signature over the SHA-256 digest of everything after the line.
    writeHostFile(hostPath("content.bin"), bytes.substr(lineEnd));
    std::string digest;
    ASSERT_TRUE(
        hexDecode(shell("sha256sum '" + hostPath("content.bin") + "'").substr(0, 64), digest));
    std::string signature;
    ASSERT_TRUE(hexDecode(parts[1].str(), signature));
    // The signed message is the 32 raw digest bytes, not their hex text, so both values are
    // decoded before they go to openssl.
    writeHostFile(hostPath("digest.bin"), digest);
    writeHostFile(hostPath("signature.bin"), signature);
    shell("openssl pkey -in '" + hostPath("k.pem") + "' -pubout -out '" + hostPath("pub.pem") +
          "'");
    // With -rawin openssl takes the input file as the message itself. 2>&1 catches its verdict on
    // whichever stream it appears.
    const std::string verifyCommand =
        "openssl pkeyutl -verify -rawin -pubin -inkey '" + hostPath("pub.pem") + "' -sigfile '" +
        hostPath("signature.bin") + "' -in '" + hostPath("digest.bin") + "' 2>&1";
    EXPECT_NE(shell(verifyCommand, status).find("Signature Verified Successfully"),
              std::string::npos);
    EXPECT_EQ(status, 0);
    // One flipped bit under the same command shows that the success above depended on the digest.
    digest[0] ^= 1;
    writeHostFile(hostPath("digest.bin"), digest);
    (void)shell(verifyCommand, status);
    EXPECT_NE(status, 0) << "openssl verified a changed digest";
}

TEST_F(VxqpkgEd25519Test, CheckNamesTheFormTheKeyAndItsState) {
    expectSuccess(
        {"keygen", "--id", "KRTA", "--private", hostPath("k.pem"), "--public", hostPath("k.pub")});
    const std::string package = signedPackage("k.pem", "KRTA");
    const std::string pub = readHostFile(hostPath("k.pub"));
    // Skips the four characters of "key=" and takes 64 hex digits, the 32 bytes of the key.
    const std::string key = pub.substr(pub.find("key=") + 4, 64);
    // The public section ends in a newline, so an appended line still belongs to [KRTA]. An expiry
    // that cannot be read makes the key unknown, code 2, instead of leaving it without an expiry.
    static const struct {
        const char* what;
        const char* keysFile;  // appended to the public section; null: VXQKRT_KEYS
        int code;
        const char* out;
        const char* err;
    } cases[] = {
        {"trusted", nullptr, 0, "0 valid\n", "EDSIG signature, key KRTA: valid"},
        {"still valid", "expires=2999-01-01\n", 0, "0 valid\n", "key KRTA: valid"},
        {"expired", "expires=2001-01-01\n", 6, "6 key has expired\n", "key KRTA: expired"},
        {"revoked", "revoked=yes\n", 7, "7 key is revoked\n", "key KRTA: revoked"},
        {"expiry unreadable", "expires=tomorrow\n", 2, "2 no key with the signature's id\n",
         "key KRTA: unknown"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = {"check", package};
        if (c.keysFile == nullptr) {
            environment_.set("VXQKRT_KEYS", hostPath("k.pub"));
        } else {
            // Cleared so that only the file given with --keys can supply the key.
            environment_.unset("VXQKRT_KEYS");
            writeHostFile(hostPath("keys.ini"), pub + c.keysFile);
            arguments = {"check", "--keys", hostPath("keys.ini"), package};
        }
        ProgramRun run = vxqpkg(arguments);
        EXPECT_EQ(run.exitCode, c.code) << c.what << ": " << run.err;
        EXPECT_EQ(run.out, c.out) << c.what;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << c.what << ": " << run.err;
    }
    // A key of the wrong length is no key: the file is refused with a warning.
    environment_.unset("VXQKRT_KEYS");
    // Dropping two hex digits leaves 62, which is 31 bytes instead of 32.
    writeHostFile(hostPath("short.ini"), "[KRTA]\ntype=ed25519\nkey=" + key.substr(2) + "\n");
    ProgramRun run = vxqpkg({"check", "--keys", hostPath("short.ini"), package});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("[KRTA]"), std::string::npos) << run.err;

    // Signing again replaces the EDSIG line, with a DSA key too; the content stays.
    const std::string content = readHostFile(package).substr(readHostFile(package).find('\n'));
    expectSuccess({"keygen", "--type", "dsa", "--id", "KRTB", "--private", hostPath("d.pem"),
                   "--public", hostPath("d.pub")});
    expectSuccess({"sign", "--key", hostPath("d.pem"), "--id", "KRTB", package});
    const std::string resigned = readHostFile(package);
    EXPECT_EQ(resigned.rfind(";DSASIG:KRTB:", 0), 0u);
    EXPECT_EQ(resigned.find("EDSIG"), std::string::npos);
    // Both texts start at the newline that ends their signature line, so the different lengths of
    // the two lines do not matter.
    EXPECT_EQ(resigned.substr(resigned.find('\n')), content);
    ProgramRun unknownType = vxqpkg({"keygen", "--type", "rsa", "--id", "KRTC", "--private",
                                     hostPath("r.pem"), "--public", hostPath("r.pub")});
    // An unknown key type is a usage error, and no private key may be left behind by it.
    EXPECT_EQ(unknownType.exitCode, 2);
    EXPECT_FALSE(fs::exists(hostPath("r.pem")));
}

}  // namespace
