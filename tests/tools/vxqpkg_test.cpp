// Runs the built vxqpkg and checks what it writes with independent tools: GNU tar,
// sha1sum and the openssl command line.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host/text_encoding.h"
#include "krtlib/package_file.h"
#include "krtlib/package_header.h"
#include "krtlib/result_codes.h"
#include "tests/e2e/run_program.h"
#include "tests/support/asn1.h"
#include "tests/support/shell.h"
#include "tests/support/test_root.h"

namespace {

namespace fs = std::filesystem;
using test_support::readHostFile;
using test_support::writeHostFile;

using test_support::shell;

// Drives the keygen, build, sign, check and bundle commands of vxqpkg and compares the results
// with openssl, tar, ls, sha1sum and the project's own readers, PackageHeader and PackageFile. The
// free functions turn tool output into values that can be compared; the fixture makes the trees,
// packages and DSA keys several tests start from. Steps hand data on as files below hostPath, so a
// package must be built before it is signed and a key made before it is used. What check accepts
// depends on VXQKRT_KEYS or --keys.
std::string sha1sum(const std::string& path) {
    return shell("sha1sum '" + path + "'").substr(0, 40);
}

// Answers the whole st_mode, file type bits included, so callers mask it when they want
// permissions alone. It follows symbolic links. If stat fails, the zeroed structure makes the
// answer 0 and the expectation names the path.
uint32_t hostMode(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode;
}

// Modes are compared as octal text so that a failure shows 100755 and not 33261.
std::string octal(uint32_t value) {
    std::ostringstream text;
    text << std::oct << value;
    return text.str();
}

// The INTEGER values of `openssl asn1parse` output in lower case without leading zeros.
std::vector<std::string> asn1Values(const std::string& listing) {
    // The order of the listing is kept, since callers pick the key's numbers by position.
    std::vector<std::string> values = test_support::asn1Integers(listing);
    for (std::string& value : values)
        value = test_support::lowerNoLeadingZeros(value);
    return values;
}

// Holds only the columns the tests compare; the date and time are read past and dropped.
struct TarLine {
    std::string permissions;  // "-rw-r--r--"
    std::string owner;        // "0/0"
    uint64_t size = 0;
    std::string name;
};

// `tar -tv` lines: permissions, owner/group, size, date, time, name.
std::vector<TarLine> parseListing(const std::string& listing) {
    std::vector<TarLine> lines;
    std::istringstream input(listing);
    std::string line;
    while (std::getline(input, line)) {
        std::istringstream fields(line);
        TarLine entry;
        std::string date;
        std::string time;
        // Extraction stops at white space, so only a name without spaces arrives whole, and the
        // names used in these tests have none. The size is read as a number, the other columns as
        // text.
        fields >> entry.permissions >> entry.owner >> entry.size >> date >> time >> entry.name;
        lines.push_back(entry);
    }
    return lines;
}

class VxqpkgTest : public test_support::MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        // Keeps keys named in the caller's environment out of the check results; tests that need
        // the variable set it themselves.
        environment_.unset("VXQKRT_KEYS");
    }

    ProgramRun vxqpkg(const std::vector<std::string>& arguments) {
        return runProgram(builtProgram("tools/vxqpkg"), arguments);
    }

    // Runs vxqpkg and expects it to succeed.
    void expectSuccess(const std::vector<std::string>& arguments) {
        // The expectation records a failure without ending the test, so later steps may fail too
        // when an early command does.
        ProgramRun run = vxqpkg(arguments);
        EXPECT_EQ(run.exitCode, 0) << arguments.front() << ": " << run.err;
    }

    // Makes a throwaway DSA key pair `name`.pem / `name`.pub with the id `id`.
    void keygen(const std::string& name, const std::string& id) {
        // The type is given because keygen makes Ed25519 keys by default, while the tests that use
        // this helper look at DSA numbers and DSASIG lines.
        expectSuccess({"keygen", "--type", "dsa", "--id", id, "--private", hostPath(name + ".pem"),
                       "--public", hostPath(name + ".pub")});
    }

    // Writes the payload (everything after the document's last line) of the package or
    // bundle `path` to `payload` and answers the document.
    std::string splitOff(const std::string& path, const std::string& rootTag,
                         const std::string& payload) {
        const std::string data = readHostFile(path);
        const std::string endTag = "</" + rootTag + ">\n";
        // The first end tag ends the document, and its newline still belongs to it; what follows
        // is compressed data.
        size_t end = data.find(endTag);
        EXPECT_NE(end, std::string::npos) << path;
        // When the tag is missing the whole file counts as the document and the payload is empty,
        // which keeps substr within range after the failed expectation.
        end = end == std::string::npos ? data.size() : end + endTag.size();
        writeHostFile(payload, data.substr(end));
        return data.substr(0, end);
    }

    // A package of the tree `root` built from a small header template.
    std::string buildPackage(const std::string& name, const std::string& root) {
        // The name is used for the header file, the Name element and the package, so "alpha" gives
        // alpha.xml and alpha.pkg. The bundle test relies on that when it lists the members.
        const std::string header = hostPath(name + ".xml");
        writeHostFile(header, "<KRTHeader><Name>" + name +
                                  "</Name><Version>1.0</Version>"
                                  "</KRTHeader>\n");
        const std::string package = hostPath(name + ".pkg");
        expectSuccess({"build", "--header", header, "--root", root, "-o", package});
        return package;
    }

    // The file content includes the name of the tree, so packages built from different trees
    // differ in their payload as well.
    std::string makeTree(const std::string& name) {
        const std::string root = hostPath(name);
        fs::create_directories(root);
        writeHostFile(root + "/file.txt", "content of " + name + "\n");
        return root;
    }
};

TEST_F(VxqpkgTest, KeygenWritesAnOwnerOnlyPemAndItsPublicSection) {
    keygen("key", "KRTA");
    const std::string pem = hostPath("key.pem");
    EXPECT_EQ(hostMode(pem) & 0777, 0600u);
    // The public section, checked against the values openssl reads from the private key
    // (traditional structure: version, p, q, g, y, x).
    std::vector<std::string> values = asn1Values(shell(
        "openssl pkey -in '" + pem + "' -outform DER 2>/dev/null | openssl asn1parse -inform DER"));
    // Element 0 is the structure's version, so p, q, g and y are elements 1 to 4. The check makes
    // sure those four can be read.
    ASSERT_GE(values.size(), 5u);
    const std::string expected = "[KRTA]\np=" + values[1] + "\nq=" + values[2] +
                                 "\ng=" + values[3] + "\ny=" + values[4] + "\n";
    EXPECT_EQ(readHostFile(hostPath("key.pub")), expected);
    // Leading zeros have been removed, so 512 digits of 4 bits each are 2048 bits only if the
    // first digit is not zero. A first digit of 8 or more has its top bit set; the letters a to f
    // also compare above '8' in ASCII.
    EXPECT_EQ(values[1].size(), 512u);  // 2048 bits with the top bit set
    EXPECT_GE(values[1][0], '8');
    EXPECT_EQ(values[2].size(), 64u);  // 256 bits
    EXPECT_GE(values[2][0], '8');

    // Existing keys are kept unless --force is given.
    const std::string before = readHostFile(pem);
    ProgramRun again =
        vxqpkg({"keygen", "--id", "KRTA", "--private", pem, "--public", hostPath("key.pub")});
    // Code 1 and not 2: the command line is in order, and it is the existing file that makes
    // keygen refuse.
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("--force"), std::string::npos) << again.err;
    EXPECT_EQ(readHostFile(pem), before);
    // No type is given here, so the DSA pair is replaced by an Ed25519 one.
    expectSuccess(
        {"keygen", "--id", "KRTA", "--private", pem, "--public", hostPath("key.pub"), "--force"});
    EXPECT_NE(readHostFile(pem), before);
    // The replacement has to be as private as the first file was.
    EXPECT_EQ(hostMode(pem) & 0777, 0600u);

    // A replacement that cannot be completed keeps the keys that were there.
    const std::string current = readHostFile(pem);
    // No directory can be created below /proc/no, so writing the public key fails. The private key
    // must not have been replaced by then, or the two halves would no longer match.
    ProgramRun failed = vxqpkg({"keygen", "--id", "KRTA", "--private", pem, "--public",
                                "/proc/no/such/dir/key.pub", "--force"});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(readHostFile(pem), current);
    EXPECT_FALSE(fs::exists(pem + ".new"));
}

TEST_F(VxqpkgTest, KeygenNeverWritesThroughWhatLiesBesideTheKeys) {
    const std::string pem = hostPath("key.pem");
    const std::string pub = hostPath("key.pub");
    const std::string victim = hostPath("victim");
    writeHostFile(victim, "victim");
    // Links wait at both .new names, beside the paths keygen is asked to write. Opening one for
    // writing in the ordinary way would follow it and change the victim file.
    fs::create_symlink(victim, pem + ".new");
    fs::create_symlink(victim, pub + ".new");
    expectSuccess({"keygen", "--type", "dsa", "--id", "KRTA", "--private", pem, "--public", pub});
    EXPECT_EQ(readHostFile(victim), "victim");
    // symlink_status looks at the link itself, so a link left behind is found even if its target
    // is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(pem + ".new")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(pub + ".new")));
    // Moving the planted link to the final name would also leave a readable path, so the type of
    // the file is checked.
    EXPECT_FALSE(fs::is_symlink(pub));
    EXPECT_EQ(hostMode(pem) & 0777, 0600u);
    // The mask can only be read by setting it, so it is set to 0 and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The public file gets the ordinary mode for new files: with a mask of 022, 0666 becomes 0644.
    // The private file has 0600 whatever the mask is.
    EXPECT_EQ(hostMode(pub) & 0777, 0666u & ~mask);
    EXPECT_EQ(readHostFile(pub).rfind("[KRTA]\np=", 0), 0u) << readHostFile(pub);
}

TEST_F(VxqpkgTest, BuildWritesTheTreeAsTarAndFilesList) {
    const std::string root = hostPath("tree");
    // The path is 118 characters long, more than the 100 bytes of the name field in a tar header,
    // so the archive needs a way to store long names.
    const std::string longName = "sub/" + std::string(110, 'n') + ".txt";
    fs::create_directories(root + "/sub/nested");
    writeHostFile(root + "/sub/nested/deep.txt", "deep\n");
    // 1500 bytes fill two tar blocks of 512 and 476 bytes of a third, so the writer has to pad the
    // last 36.
    writeHostFile(root + "/" + longName, std::string(1500, 'x'));
    writeHostFile(root + "/empty", "");
    writeHostFile(root + "/run.sh", "#!/bin/sh\n");
    // Permissions that differ from those of the other files, to show that modes come from the tree
    // and are not a fixed value.
    fs::permissions(root + "/run.sh", fs::perms(0755));
    fs::permissions(root + "/sub/nested", fs::perms(0750));
    const std::string header = hostPath("header.xml");
    // The header already has a Files list with an entry "old", which build must replace with its
    // own. The escaped ampersand has to come back as a plain one when the header is read.
    writeHostFile(header,
                  "<KRTHeader><Name>demo</Name><Files><File><Name>old</Name></File></Files>"
                  "<Description>tools &amp; more</Description></KRTHeader>\n");
    const std::string package = hostPath("demo.pkg");
    expectSuccess({"build", "--header", header, "--root", root, "-o", package});

    // Members in byte order, each directory before its contents.
    const std::vector<std::string> names = {
        "empty", "run.sh", "sub/", "sub/nested/", "sub/nested/deep.txt", longName};
    const std::string payload = hostPath("payload.tgz");
    splitOff(package, "KRTHeader", payload);
    std::vector<TarLine> listing =
        parseListing(shell("tar --numeric-owner -tzvf '" + payload + "'"));
    // Stops before the loop if the lengths differ, since both lists are read by the same index.
    ASSERT_EQ(listing.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string path = root + "/" + names[i];
        const bool directory = names[i].back() == '/';
        // Comparing by position checks the order too. The long name comes last because after
        // "sub/n" the 'e' of "nested" sorts before another 'n'.
        EXPECT_EQ(listing[i].name, names[i]);
        EXPECT_EQ(listing[i].size, directory ? 0 : fs::file_size(path)) << names[i];
        // The archive names user and group 0 no matter who runs the build; --numeric-owner keeps
        // tar from printing names instead.
        EXPECT_EQ(listing[i].owner, "0/0") << names[i];
        // ls -ld prints the same permission text as tar -tv.
        EXPECT_EQ(listing[i].permissions, shell("ls -ld '" + path + "'").substr(0, 10)) << names[i];
    }
    EXPECT_EQ(shell("tar -xzOf '" + payload + "' '" + longName + "'"), std::string(1500, 'x'));

    PackageHeader loaded(host::ansiToWide(package).c_str());
    ASSERT_EQ(loaded.status(), 0);
    FileEntryList files;
    ASSERT_EQ(loaded.GetFiles(files), 0);
    ASSERT_EQ(files.count(), static_cast<int>(names.size()));
    for (size_t i = 0; i < names.size(); ++i) {
        const FileEntry* entry = files.get(static_cast<int>(i));
        const std::string path = root + "/" + names[i];
        EXPECT_EQ(host::wideToAnsi(entry->Name.view()), names[i]);
        // The list records the whole mode with the file type, so the directory with permissions
        // 0750 appears as 40750. No mask is applied on either side.
        EXPECT_EQ(octal(static_cast<uint32_t>(entry->Mode)), octal(hostMode(path))) << names[i];
        // A directory has no content to sum, so its entry has an empty sum.
        const std::string sum = names[i].back() == '/' ? "" : sha1sum(path);
        EXPECT_EQ(host::wideToAnsi(entry->SHASum.view()), sum) << names[i];
    }
    EXPECT_EQ(host::wideToAnsi(loaded.GetName()), "demo");
    EXPECT_EQ(host::wideToAnsi(loaded.GetDescription()), "tools & more");

    // The system's own payload reader walks the same members with the same kinds, modes,
    // sizes and contents.
    PackageFile reader(host::ansiToWide(package).c_str());
    ASSERT_EQ(reader.status(), 0);
    TarEntry entry;
    for (const std::string& name : names) {
        ASSERT_EQ(reader.NextEntry(entry), 0) << name;
        const std::string path = root + "/" + name;
        const bool directory = name.back() == '/';
        EXPECT_EQ(host::wideToAnsi(entry.GetName()), name);
        EXPECT_EQ(entry.IsDirectory(), directory) << name;
        EXPECT_EQ(entry.IsFile(), !directory) << name;
        // Only the permission, set-id and sticky bits are compared here; the kind of the member
        // was checked by the two lines above.
        EXPECT_EQ(static_cast<uint32_t>(entry.GetMode()) & 07777, hostMode(path) & 07777) << name;
        std::string content;
        // The size does not divide evenly into tar blocks, so reads end in the middle of one. The
        // 1500-byte file needs at least two reads, for example 777 and 723 bytes.
        char buffer[777];
        int32_t got;
        while ((got = entry.ReadData(buffer, sizeof buffer)) > 0)
            content.append(buffer, got);
        // The loop also ends on a negative result, so this tells a proper end of the member from a
        // read error.
        EXPECT_EQ(got, 0) << name;
        EXPECT_EQ(content, directory ? "" : readHostFile(path)) << name;
    }
    // Past the last name there must be an end of archive and not a further member.
    EXPECT_EQ(reader.NextEntry(entry), KRT_ERR_EOF);
    reader.ClosePayload();

    // The same tree gives the same bytes.
    const std::string again = hostPath("again.pkg");
    // Only the output name is changed, so equal bytes show that it does not find its way into the
    // package.
    expectSuccess({"build", "--header", header, "--root", root, "-o", again});
    EXPECT_EQ(readHostFile(again), readHostFile(package));
}

TEST_F(VxqpkgTest, BuildFailuresLeaveNoOutput) {
    const std::string root = makeTree("tree");
    const std::string good = hostPath("good.xml");
    writeHostFile(good, "<KRTHeader><Name>x</Name></KRTHeader>\n");
    const std::string bundleRoot = hostPath("bundle.xml");
    writeHostFile(bundleRoot, "<KRTBundle><Name>x</Name></KRTBundle>\n");
    const std::string broken = hostPath("broken.xml");
    writeHostFile(broken, "<KRTHeader><Name>x</Name>\n");
    // The paths are relative to the test root, and "absent" and "absent.xml" are never created. In
    // the last case the package would lie in the tree it is built from.
    static const struct {
        const char* what;
        const char* header;
        const char* root;
        const char* out;
    } cases[] = {
        {"missing root", "good.xml", "absent", "out.pkg"},
        {"root element not KRTHeader", "bundle.xml", "tree", "out.pkg"},
        {"unfinished document", "broken.xml", "tree", "out.pkg"},
        {"missing header", "absent.xml", "tree", "out.pkg"},
        {"output inside the tree", "good.xml", "tree", "tree/out.pkg"},
    };
    for (const auto& c : cases) {
        ProgramRun run = vxqpkg({"build", "--header", hostPath(c.header), "--root",
                                 hostPath(c.root), "-o", hostPath(c.out)});
        EXPECT_EQ(run.exitCode, 1) << c.what;
        EXPECT_NE(run.err.find("vxqpkg: "), std::string::npos) << c.what;
        // Neither the package nor the payload file beside it may remain, whichever step failed.
        EXPECT_FALSE(fs::exists(hostPath(c.out))) << c.what;
        EXPECT_FALSE(fs::exists(hostPath(std::string(c.out) + ".vxqpkg-payload"))) << c.what;
    }
}

TEST_F(VxqpkgTest, SignedPackagesCheckAsTheServiceChecksThem) {
    keygen("throwaway", "KRTA");
    const std::string package = buildPackage("demo", makeTree("tree"));
    // Kept because sign rewrites the package in place; later steps need the bytes from before the
    // signature.
    const std::string unsigned_ = readHostFile(package);
    expectSuccess({"sign", "--key", hostPath("throwaway.pem"), "--id", "KRTA", package});

    // One signature line, then the package unchanged; the package still reads.
    const std::string signedBytes = readHostFile(package);
    const size_t lineEnd = signedBytes.find('\n') + 1;
    const std::string line = signedBytes.substr(0, lineEnd);
    EXPECT_TRUE(std::regex_match(line, std::regex(";DSASIG:KRTA:[0-9a-f]+:[0-9a-f]+\n"))) << line;
    // Signing only puts a line in front, so everything after the first newline equals the unsigned
    // package.
    EXPECT_EQ(signedBytes.substr(lineEnd), unsigned_);
    PackageHeader loaded(host::ansiToWide(package).c_str());
    EXPECT_EQ(loaded.status(), 0);
    EXPECT_EQ(host::wideToAnsi(loaded.GetName()), "demo");

    // openssl verifies the same signature over the same bytes.
    std::smatch parts;
    ASSERT_TRUE(std::regex_search(line, parts, std::regex("KRTA:([0-9a-f]+):([0-9a-f]+)")));
    // openssl expects a DSA signature as a DER sequence of two integers, while the line holds bare
    // hex numbers. The configuration describes that sequence, and asn1parse turns it into sig.der.
    writeHostFile(hostPath("sig.conf"), "asn1=SEQUENCE:sig\n[sig]\nr=INTEGER:0x" + parts[1].str() +
                                            "\ns=INTEGER:0x" + parts[2].str() + "\n");
    // The signature covers the package without its signature line, so openssl gets the unsigned
    // bytes and hashes them with SHA-1.
    writeHostFile(hostPath("content.bin"), unsigned_);
    EXPECT_NE(shell("openssl asn1parse -genconf '" + hostPath("sig.conf") + "' -out '" +
                    hostPath("sig.der") + "' >/dev/null && openssl pkey -in '" +
                    hostPath("throwaway.pem") + "' -pubout -out '" + hostPath("pub.pem") +
                    "' && openssl dgst -sha1 -verify '" + hostPath("pub.pem") + "' -signature '" +
                    hostPath("sig.der") + "' '" + hostPath("content.bin") + "'")
                  .find("Verified OK"),
              std::string::npos);

    // Signing again replaces the line; the content stays the same.
    keygen("second", "KRTB");
    expectSuccess({"sign", "--key", hostPath("second.pem"), "--id", "KRTB", package});
    const std::string resigned = readHostFile(package);
    // The search runs from the end, so finding the word at position 1, right after the semicolon,
    // shows that no second signature line follows.
    EXPECT_EQ(resigned.rfind("DSASIG"), 1u);
    EXPECT_EQ(resigned.substr(resigned.find('\n') + 1), unsigned_);
    // Puts the first key's signature back, because the cases below expect demo.pkg to be signed
    // under KRTA.
    expectSuccess({"sign", "--key", hostPath("throwaway.pem"), "--id", "KRTA", package});

    std::string changed = readHostFile(package);
    // Flips one bit 20 bytes before the end, in the payload. The signature line stays well formed,
    // so only the verification can fail.
    changed[changed.size() - 20] ^= 1;
    writeHostFile(hostPath("changed.pkg"), changed);
    // Signs with the same key under an id that no key file here uses. The -o option writes a new
    // file and leaves demo.pkg as it was.
    expectSuccess({"sign", "--key", hostPath("throwaway.pem"), "--id", "KRTZ", package, "-o",
                   hostPath("krtz.pkg")});
    const std::string plain = hostPath("plain.pkg");
    writeHostFile(plain, unsigned_);

    // The exit code is also the number at the start of the output. Without the variable demo.pkg
    // gives 3 and not 2: the tool then still knows a key with the id KRTA, but a different one.
    // Only krtz.pkg, whose id is not known, gives 2.
    static const struct {
        const char* file;
        bool throwawayTrusted;  // VXQKRT_KEYS names the throwaway key
        int code;
        const char* text;
    } cases[] = {
        {"demo.pkg", true, 0, "0 valid\n"},
        {"changed.pkg", true, 3, "3 signature does not verify\n"},
        {"demo.pkg", false, 3, "3 signature does not verify\n"},
        {"krtz.pkg", false, 2, "2 no key with the signature's id\n"},
        {"plain.pkg", true, 1, "1 no signature line\n"},
        {"absent.pkg", true, 4, "4 cannot open\n"},
    };
    for (const auto& c : cases) {
        if (c.throwawayTrusted) {
            environment_.set("VXQKRT_KEYS", hostPath("throwaway.pub"));
        } else {
            environment_.unset("VXQKRT_KEYS");
        }
        ProgramRun run = vxqpkg({"check", hostPath(c.file)});
        EXPECT_EQ(run.exitCode, c.code) << c.file << " " << run.err;
        EXPECT_EQ(run.out, c.text) << c.file;
    }
    // --keys takes the place of the trusted keys.
    environment_.unset("VXQKRT_KEYS");
    // The package that gave 3 without the variable is valid once its key is named on the command
    // line.
    ProgramRun withKeys = vxqpkg({"check", "--keys", hostPath("throwaway.pub"), package});
    EXPECT_EQ(withKeys.exitCode, 0) << withKeys.err;
}

TEST_F(VxqpkgTest, BundleKeepsThePackagesInTheGivenOrder) {
    // The names are not in alphabetical order, so a bundle that sorted its members would fail the
    // listing below.
    const std::vector<std::string> packages = {buildPackage("zeta", makeTree("z")),
                                               buildPackage("alpha", makeTree("a")),
                                               buildPackage("mid", makeTree("m"))};
    const std::string bundle = hostPath("all.bundle");
    expectSuccess({"bundle", "-o", bundle, packages[0], packages[1], packages[2]});
    const std::string payload = hostPath("bundle.tgz");
    const std::string document = splitOff(bundle, "KRTBundle", payload);
    // The command is given no name for the bundle, so the document holds the fixed name "bundle"
    // and nothing else.
    EXPECT_EQ(document, "<KRTBundle>\n\t<Name>\n\t\tbundle\n\t</Name>\n</KRTBundle>\n");
    // Members have the bare file names, without the directories of the paths given.
    EXPECT_EQ(shell("tar -tzf '" + payload + "'"), "zeta.pkg\nalpha.pkg\nmid.pkg\n");
    // A package has to come out of the bundle byte for byte, since its sums and signature depend
    // on that.
    EXPECT_EQ(shell("tar -xzOf '" + payload + "' alpha.pkg"), readHostFile(packages[1]));
}

TEST_F(VxqpkgTest, UsageErrorsExitWithTwo) {
    // The test creates none of the files named here; the messages expected are about the arguments
    // alone. An id with a colon is refused because colons separate the fields of a signature line,
    // as in ";DSASIG:KRTA:". With --help the missing arguments of sign do not matter.
    static const struct {
        std::vector<std::string> arguments;
        int code;
        const char* message;  // in standard error, or for 0 in standard output
    } cases[] = {
        {{"--help"}, 0, "Usage: vxqpkg"},
        {{"sign", "--help"}, 0, "Usage: vxqpkg"},
        {{}, 2, "no command given"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"build", "--header", "h.xml", "--root", "r"}, 2, "missing -o"},
        {{"sign", "--key", "k.pem", "--id", "KRTA"}, 2, "no file given"},
        {{"check", "a.pkg", "b.pkg"}, 2, "unexpected argument 'b.pkg'"},
        {{"check", "--colour", "a.pkg"}, 2, "unknown option '--colour'"},
        {{"keygen", "--id", "KR:TA", "--private", "k", "--public", "p"}, 2, "key id"},
    };
    for (const auto& c : cases) {
        ProgramRun run = vxqpkg(c.arguments);
        // The case without arguments has no first element to use as a label.
        const std::string where = c.arguments.empty() ? "(none)" : c.arguments.front();
        EXPECT_EQ(run.exitCode, c.code) << where;
        EXPECT_NE((c.code == 0 ? run.out : run.err).find(c.message), std::string::npos)
            << where << ": " << run.err;
    }
}

}  // namespace
