/*
 * Tests how a PackageFile reads a package: an XML header followed directly by a gzip-compressed
 * tar payload. The fixture puts files under src/, packs them with the host's tar and gzip, and
 * writes the result behind a header; PackageFile then steps through the members with NextEntry,
 * and readAll drains the data of a TarEntry. The header is read on construction and the payload is
 * opened by the first call that needs it, so the two can fail separately. Later tests damage, cut
 * or remove the input and check which error comes back and that it lasts. The host needs a shell,
 * tar, gzip and python3.
 */
#include "krtlib/package_file.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/text_encoding.h"
#include "krtlib/result_codes.h"
#include "tests/support/test_root.h"

namespace {

namespace fs = std::filesystem;

// The final newline belongs to the header: the payload starts at the byte after it.
constexpr const char* kHeader = "<KRTHeader>\n <Name>demo</Name>\n</KRTHeader>\n";

std::string narrow(const char16_t* text) {
    // A null pointer becomes a visible text, so that a comparison fails with a readable message
    // instead of crashing.
    return text ? host::wideToAnsi(text) : std::string("(null)");
}

// The member's data read in pieces of `piece` bytes; `failed` is set when a read gave -1.
std::string readAll(TarEntry& entry, int32_t piece, bool& failed) {
    std::string data;
    // The piece size must be positive; a negative one would turn into a huge length in the cast.
    std::string buffer(static_cast<size_t>(piece), '\0');
    failed = false;
    for (;;) {
        const int32_t count = entry.ReadData(buffer.data(), piece);
        if (count < 0) {
            // What was read before the failure is still returned, so a test can check how far the
            // reading got.
            failed = true;
            return data;
        }
        if (count == 0)
            return data;
        // Appended by count, since member data may contain zero bytes.
        data.append(buffer.data(), static_cast<size_t>(count));
    }
}

std::string readAll(TarEntry& entry) {
    bool failed = false;
    std::string data = readAll(entry, 1024, failed);
    EXPECT_FALSE(failed) << narrow(entry.GetName());
    return data;
}

// Payloads are made by GNU tar and gzip from files under src/, so the archive format
// comes from the tools, not from this code.
class PackageFileTest : public test_support::MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        src_ = hostPath("src");
        fs::create_directories(src_);
    }

    // A failed command ends only this helper. The calling test goes on, possibly with an archive
    // that is missing or left from before.
    void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

    void addFile(const std::string& name, const std::string& data,
                 fs::perms perms = fs::perms(0644)) {
        test_support::writeHostFile(src_ + "/" + name, data);
        // Set explicitly because the mode of a new file depends on the umask of the host, and tar
        // records the mode it finds.
        fs::permissions(src_ + "/" + name, perms);
    }

    // tar.tar: the listed members of src/ in the order given.
    void makeTar(const std::string& members, const std::string& format = "gnu") {
        // The cd makes the member names relative to src/. With --no-recursion, "dir" adds the
        // directory alone, so its files appear only where they are listed. The names reach the
        // shell unquoted and must not contain spaces.
        run("cd " + src_ + " && tar --format=" + format + " --no-recursion -cf " + tarPath() + " " +
            members);
    }

    // The gzip stream of tar.tar (or another tar file).
    std::string gzipTar() { return gzipTar(tarPath()); }
    std::string gzipTar(const std::string& tar) {
        // With -n gzip stores neither file name nor time, so equal tar files give equal streams,
        // and -c leaves the tar file in place. Every call writes the same output file, so the
        // bytes are returned in memory.
        run("gzip -n -c " + tar + " > " + hostPath("tar.tar.gz"));
        return test_support::readHostFile(hostPath("tar.tar.gz"));
    }

    std::string payloadOf(const std::string& members, const std::string& format = "gnu") {
        makeTar(members, format);
        return gzipTar();
    }

    // Writes `prefix` + `payload` as a package file; answers its path for PackageFile.
    std::u16string writePackage(const std::string& name, const std::string& payload,
                                const std::string& prefix = kHeader) {
        // Nothing is put between the two parts; a prefix has to end where the payload is to begin.
        test_support::writeHostFile(hostPath(name), prefix + payload);
        return host::ansiToWide(hostPath(name));
    }

    std::string tarPath() const { return hostPath("tar.tar"); }

    std::string src_;
};

TEST_F(PackageFileTest, ReadsEveryKindOfMemberAsTarWroteIt) {
    fs::create_directories(src_ + "/dir");
    fs::permissions(src_ + "/dir", fs::perms(0750));
    addFile("dir/file.txt", "hello\n", fs::perms(0640));
    fs::create_symlink("dir/file.txt", src_ + "/link");
    // Longer than the 100-byte name field: tar writes a long-name record before it.
    const std::string longName = "dir/" + std::string(150, 'n') + ".dat";
    // 3000 bytes fill five 512-byte blocks and part of a sixth. The letters repeat every 23 bytes
    // and 512 leaves a remainder of 6, so each block starts six letters further on and a lost or
    // repeated block changes the text.
    std::string pattern;
    for (int i = 0; i < 3000; ++i)
        pattern += static_cast<char>('a' + i % 23);
    addFile(longName, pattern, fs::perms(0600));
    // The literal is split because a hex escape takes in every hex digit after it: written
    // together, \x9F and the e would form one escape that is too large. The bytes spell
    // "grüße.txt".
    addFile(
        "dir/gr\xC3\xBC\xC3\x9F"
        "e.txt",
        "", fs::perms(0644));  // UTF-8 on this host

    // The path is a temporary string that is gone after this statement, while the payload is
    // opened only later, so the object cannot depend on the pointer it was given.
    PackageFile file(writePackage("a.pkg", payloadOf("dir dir/file.txt link " + longName +
                                                     " dir/gr\xC3\xBC\xC3\x9F"
                                                     "e.txt"))
                         .c_str());
    ASSERT_EQ(file.status(), KRT_ERR_OK);
    EXPECT_EQ(narrow(file.GetName()), "demo");
    EXPECT_FALSE(file.IsPayloadOpen());

    // The members come in the order they were named to tar. tar adds the slash to a directory's
    // name, and a symbolic link has its target in the link name, mode 0777 and no data.
    static const struct {
        std::string name;
        char kind;  // f file, d directory, l symbolic link
        int32_t mode;
        std::string linkName;
        std::string data;
    } cases[] = {
        {"dir/", 'd', 0750, "", ""},
        {"dir/file.txt", 'f', 0640, "", "hello\n"},
        {"link", 'l', 0777, "dir/file.txt", ""},
        {longName, 'f', 0600, "", pattern},
        {"dir/gr\xC3\xBC\xC3\x9F"
         "e.txt",
         'f', 0644, "", ""},
    };
    TarEntry entry;
    for (const auto& c : cases) {
        ASSERT_EQ(file.NextEntry(entry), KRT_ERR_OK) << c.name;
        EXPECT_TRUE(file.IsPayloadOpen());
        EXPECT_EQ(narrow(entry.GetName()), c.name);
        EXPECT_EQ(entry.IsFile(), c.kind == 'f') << c.name;
        EXPECT_EQ(entry.IsDirectory(), c.kind == 'd') << c.name;
        EXPECT_EQ(entry.IsSymlink(), c.kind == 'l') << c.name;
        // The mask keeps the permission bits together with set-user-ID, set-group-ID and sticky,
        // and drops anything above them.
        EXPECT_EQ(entry.GetMode() & 07777, c.mode) << c.name;
        EXPECT_EQ(narrow(entry.GetLinkName()), c.linkName) << c.name;
        EXPECT_EQ(entry.GetSize(), static_cast<int32_t>(c.data.size())) << c.name;
        bool failed = false;
        // An odd piece size crosses block boundaries inside the data.
        EXPECT_EQ(readAll(entry, 7, failed), c.data) << c.name;
        EXPECT_FALSE(failed) << c.name;
        EXPECT_EQ(entry.GetRemaining(), 0) << c.name;
    }
    EXPECT_EQ(file.NextEntry(entry), KRT_ERR_EOF);
    // The end is a lasting state: asking again gives the same answer.
    EXPECT_EQ(file.NextEntry(entry), KRT_ERR_EOF);

    // Rewinding, and closing then reading again, both start over at the first member.
    ASSERT_EQ(file.RewindPayload(), KRT_ERR_OK);
    ASSERT_EQ(file.NextEntry(entry), KRT_ERR_OK);
    EXPECT_EQ(narrow(entry.GetName()), "dir/");
    ASSERT_EQ(file.NextEntry(entry), KRT_ERR_OK);
    EXPECT_EQ(readAll(entry), "hello\n");
    file.ClosePayload();
    EXPECT_FALSE(file.IsPayloadOpen());
    // No call is needed to open the payload again; NextEntry does it by itself.
    ASSERT_EQ(file.NextEntry(entry), KRT_ERR_OK);
    EXPECT_EQ(narrow(entry.GetName()), "dir/");
}

TEST_F(PackageFileTest, PayloadStartsRightAfterTheHeaderBehindCommentLines) {
    addFile("only", "payload data");
    const std::string prefix = std::string(";DSASIG KRTA 12 34\n; made by hand\n") + kHeader;
    const std::u16string path = writePackage("c.pkg", payloadOf("only"), prefix);
    PackageFile file(path.c_str());
    ASSERT_EQ(file.status(), KRT_ERR_OK);
    EXPECT_EQ(narrow(file.GetName()), "demo");
    // The two comment lines take 19 and 15 bytes and the header 44, so the payload starts at
    // offset 78. The comment lines count, because the offset is measured from the start of the
    // file.
    EXPECT_EQ(file.GetPayloadOffset(), static_cast<int64_t>(prefix.size()));
    EXPECT_EQ(narrow(file.GetPath()), narrow(path.c_str()));
    TarEntry entry;
    ASSERT_EQ(file.NextEntry(entry), KRT_ERR_OK);
    EXPECT_EQ(narrow(entry.GetName()), "only");
    EXPECT_EQ(readAll(entry), "payload data");
}

TEST_F(PackageFileTest, UnreadDataIsSkippedAndAOneByteMemberTakesOneBlock) {
    addFile("a", "x");
    addFile("b", "second");
    PackageFile file(writePackage("b.pkg", payloadOf("a b")).c_str());
    TarEntry entry;
    ASSERT_EQ(file.NextEntry(entry), KRT_ERR_OK);
    EXPECT_EQ(entry.GetSize(), 1);
    // position() counts uncompressed bytes: 512 for the header of "a" and 512 for its single byte
    // with padding. The data has not been asked for yet, so its block is already taken from the
    // stream when NextEntry returns.
    EXPECT_EQ(file.GetReader().position(), 1024);
    ASSERT_EQ(file.NextEntry(entry), KRT_ERR_OK);
    EXPECT_EQ(narrow(entry.GetName()), "b");
    EXPECT_EQ(readAll(entry), "second");
    // The header and the one data block of "b" add another 1024.
    EXPECT_EQ(file.GetReader().position(), 2048);
    EXPECT_EQ(file.NextEntry(entry), KRT_ERR_EOF);
}

TEST_F(PackageFileTest, HardLinksAndZeroTypeflagsAreReadButAreNoKnownKind) {
    addFile("f", "data");
    fs::create_hard_link(src_ + "/f", src_ + "/g");
    // The order matters: tar stores the data with "f", named first, and records "g" as a link to
    // it.
    PackageFile linked(writePackage("l.pkg", payloadOf("f g")).c_str());
    // The old format writes regular files with a zero typeflag.
    PackageFile old(writePackage("v.pkg", payloadOf("f", "v7")).c_str());

    TarEntry entry;
    ASSERT_EQ(linked.NextEntry(entry), KRT_ERR_OK);
    EXPECT_TRUE(entry.IsFile());
    ASSERT_EQ(linked.NextEntry(entry), KRT_ERR_OK);
    EXPECT_EQ(entry.GetType(), '1');
    EXPECT_EQ(narrow(entry.GetName()), "g");
    EXPECT_EQ(narrow(entry.GetLinkName()), "f");
    // NextEntry returns such members without an error, so a caller that handles only the three
    // kinds has to decide what to do with the rest.
    EXPECT_FALSE(entry.IsFile() || entry.IsDirectory() || entry.IsSymlink());

    ASSERT_EQ(old.NextEntry(entry), KRT_ERR_OK);
    EXPECT_EQ(entry.GetType(), 0);
    EXPECT_EQ(narrow(entry.GetName()), "f");
    EXPECT_EQ(entry.GetSize(), 4);
    EXPECT_FALSE(entry.IsFile() || entry.IsDirectory() || entry.IsSymlink());
}

TEST_F(PackageFileTest, AChangedHeaderByteMakesTheReaderCorruptForGood) {
    addFile("a", "x");
    addFile("b", "second");
    makeTar("a b");
    std::string tar = test_support::readHostFile(tarPath());
    // "a" takes one header block and one data block, so the header of "b" starts at 1024, and its
    // mode field 100 bytes further on. Flipping the lowest bit turns an octal digit into another
    // octal digit, so the field still parses and only the header checksum no longer matches.
    tar[1024 + 101] ^= 0x01;  // one digit of b's mode
    // Changed before compression, so the gzip stream is intact and the error can come only from
    // the tar header.
    test_support::writeHostFile(tarPath(), tar);
    PackageFile file(writePackage("x.pkg", gzipTar()).c_str());

    TarEntry entry;
    ASSERT_EQ(file.NextEntry(entry), KRT_ERR_OK);
    EXPECT_EQ(narrow(entry.GetName()), "a");
    EXPECT_EQ(file.NextEntry(entry), KRT_ERR_CORRUPT);
    EXPECT_EQ(file.NextEntry(entry), KRT_ERR_CORRUPT);
    // Rewinding does not clear the error, although the first member could be read before.
    EXPECT_EQ(file.RewindPayload(), KRT_ERR_CORRUPT);
    EXPECT_EQ(file.NextEntry(entry), KRT_ERR_CORRUPT);
    EXPECT_EQ(file.GetReader().status(), KRT_ERR_CORRUPT);
    EXPECT_EQ(file.status(), KRT_ERR_OK);  // the header itself is fine
}

TEST_F(PackageFileTest, SizesBeyond31BitsAreCorrupt) {
    // The field holds eleven octal digits, up to 2^33 - 1, while GetSize returns 32 bits.
    // 20000000000 is 2^31, the first value that does not fit.
    static const struct {
        const char* sizeField;  // octal, written into the first header block
        int result;
    } cases[] = {
        {"17777777777", KRT_ERR_OK},  // 2^31 - 1
        {"20000000000", KRT_ERR_CORRUPT},
        {"77777777777", KRT_ERR_CORRUPT},
    };
    addFile("a", "x");
    makeTar("a");
    // python3 writes tar.tar.<size> with the size and the checksum as tar would have.
    std::string sizes;
    for (const auto& c : cases)
        sizes += std::string(" ") + c.sizeField;
    // The size field is bytes 124 to 135: eleven digits and a zero byte. The checksum, bytes 148
    // to 155, is the sum of the header block with its own field taken as spaces, so the field is
    // blanked before the sum is written there.
    run("python3 -c \"import sys\n"
        "for size in sys.argv[2:]:\n"
        "    b = bytearray(open(sys.argv[1], 'rb').read())\n"
        "    b[124:136] = size.encode() + b'\\0'\n"
        "    b[148:156] = b' ' * 8\n"
        "    b[148:156] = b'%06o\\0 ' % sum(b[:512])\n"
        "    open(sys.argv[1] + '.' + size, 'wb').write(b)\" " +
        tarPath() + sizes);
    for (const auto& c : cases) {
        PackageFile file(writePackage("s.pkg", gzipTar(tarPath() + "." + c.sizeField)).c_str());
        TarEntry entry;
        EXPECT_EQ(file.NextEntry(entry), c.result) << c.sizeField;
        if (c.result == KRT_ERR_OK) {
            // Only the header claims this size. The archive has no such amount of data, so the
            // test does not read it.
            EXPECT_EQ(entry.GetSize(), INT32_MAX) << c.sizeField;
        }
    }
}

TEST_F(PackageFileTest, ATruncatedPayloadIsAnIoError) {
    // Random bytes hardly compress, so half of the compressed payload ends well inside "big". Data
    // that compresses well could put the cut somewhere else.
    run("head -c 200000 /dev/urandom > " + src_ + "/big");
    addFile("small", "after");
    const std::string payload = payloadOf("big small");
    PackageFile file(writePackage("t.pkg", payload.substr(0, payload.size() / 2)).c_str());

    TarEntry entry;
    ASSERT_EQ(file.NextEntry(entry), KRT_ERR_OK);
    EXPECT_EQ(narrow(entry.GetName()), "big");
    bool failed = false;
    const std::string data = readAll(entry, 4096, failed);
    EXPECT_TRUE(failed);
    EXPECT_LT(data.size(), 200000u);
    // A stream that ends early is KRT_ERR_IO, not KRT_ERR_CORRUPT, and it also stays: the member
    // after the cut is never reached.
    EXPECT_EQ(file.NextEntry(entry), KRT_ERR_IO);
    EXPECT_EQ(file.NextEntry(entry), KRT_ERR_IO);
}

TEST_F(PackageFileTest, WithoutAReadableFileEveryPayloadOperationFails) {
    addFile("a", "x");
    const std::string payload = payloadOf("a");
    const std::u16string good = writePackage("good.pkg", payload);
    const std::u16string broken = writePackage("broken.pkg", payload, "<KRTHeader>\n<Name>\n");
    const std::u16string gone = writePackage("gone.pkg", payload);

    PackageFile missing(host::ansiToWide(hostPath("missing.pkg")).c_str());
    PackageFile unparsable(broken.c_str());
    PackageFile deleted(gone.c_str());
    ASSERT_EQ(deleted.status(), KRT_ERR_OK);
    // Removed only after the header was read without error. On a POSIX host an open file would
    // stay readable after removal, so the failure below shows that the payload is opened anew by
    // its path.
    fs::remove(hostPath("gone.pkg"));

    static const struct {
        const char* what;
        PackageFile* file;
        // The payload calls return KRT_ERR_IO in all three cases, but status() keeps the error of
        // the header: the unparsable file stays KRT_ERR_CORRUPT, while the deleted one changes
        // from KRT_ERR_OK.
        int statusAfter;
    } cases[] = {
        {"missing", &missing, KRT_ERR_IO},
        {"unparsable", &unparsable, KRT_ERR_CORRUPT},
        {"deleted", &deleted, KRT_ERR_IO},
    };
    for (const auto& c : cases) {
        TarEntry entry;
        EXPECT_EQ(c.file->NextEntry(entry), KRT_ERR_IO) << c.what;
        EXPECT_EQ(c.file->RewindPayload(), KRT_ERR_IO) << c.what;
        EXPECT_EQ(c.file->NextEntry(entry), KRT_ERR_IO) << c.what;
        EXPECT_FALSE(c.file->IsPayloadOpen()) << c.what;
        EXPECT_EQ(c.file->status(), c.statusAfter) << c.what;
    }
    // A path is kept only when the header could be read.
    EXPECT_EQ(narrow(missing.GetPath()), "");
    EXPECT_EQ(narrow(unparsable.GetPath()), "");

    // The same payload behind a readable file is fine.
    PackageFile file(good.c_str());
    TarEntry entry;
    EXPECT_EQ(file.NextEntry(entry), KRT_ERR_OK);
}

}  // namespace

// Stands after the unnamed namespace, whose fixture can still be used by name in the rest of this
// source file.
TEST_F(PackageFileTest, LongNamesBeyondThePathLimitAreCorrupt) {
    // 259 characters is the longest name accepted and 260 the first refused. All three are beyond
    // the 100-byte name field, so each one tests the long-name record.
    static const struct {
        size_t length;
        int result;
    } cases[] = {
        {259, KRT_ERR_OK},
        {260, KRT_ERR_CORRUPT},
        // Announced and carried in a few kilobytes of stream; never collected whole.
        {8 * 1024 * 1024, KRT_ERR_CORRUPT},
    };
    for (const auto& c : cases) {
        const std::string length = std::to_string(c.length);
        // python3's tarfile writes the long-name record as tar does.
        run("python3 -c \"import io, tarfile, sys\n"
            "t = tarfile.open(sys.argv[1], 'w', format=tarfile.GNU_FORMAT)\n"
            "t.addfile(tarfile.TarInfo('n' * int(sys.argv[2])), io.BytesIO())\n"
            "t.close()\" " +
            tarPath() + " " + length);
        PackageFile file(writePackage("n.pkg", gzipTar()).c_str());
        TarEntry entry;
        // The member is an empty file, so the result depends on its name alone, and the error
        // comes from NextEntry itself.
        EXPECT_EQ(file.NextEntry(entry), c.result) << length;
        if (c.result == KRT_ERR_OK) {
            EXPECT_EQ(narrow(entry.GetName()), std::string(c.length, 'n'));
        }
    }
}
