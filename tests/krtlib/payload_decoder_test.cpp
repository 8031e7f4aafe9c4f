// The payload reader over each built-in decoder: ISA-L's must answer exactly as zlib's
// does, for good payloads and for damaged ones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "host/file_system.h"
#include "host/text_encoding.h"
#include "krtlib/inflate_stream.h"
#include "krtlib/package_file.h"
#include "krtlib/result_codes.h"
#include "tests/support/test_root.h"

namespace {

namespace fs = std::filesystem;

// Piece sizes the callers read member data in: the installer, the bundle expander, an odd
// one, and none at all (the data is skipped by the next header's seek).
constexpr int32_t kInstallerPiece = 256 * 1024;
const int32_t kPieces[] = {kInstallerPiece, 1024, 7, 0};

std::vector<InflateDecoder> builtInDecoders() {
    std::vector<InflateDecoder> decoders;
    for (const InflateDecoder decoder : {InflateDecoder::Zlib, InflateDecoder::Isal}) {
        if (isBuiltIn(decoder))
            decoders.push_back(decoder);
    }
    return decoders;
}

// The built-in decoders that must answer as zlib does.
std::vector<InflateDecoder> decodersBesideZlib() {
    std::vector<InflateDecoder> decoders = builtInDecoders();
    decoders.erase(decoders.begin());
    return decoders;
}

const char* nameOf(InflateDecoder decoder) {
    return decoder == InflateDecoder::Zlib ? "zlib" : "ISA-L";
}

// Everything the reader answers on one walk through the payload, as text: each member's
// name, size, type and data (its length and hash) and whether a read of it failed, the
// code that ended the walk and the next one, then a rewind and the first member again.
struct Walk {
    std::string transcript;
    int end = KRT_ERR_OK;
    std::string failedMember;  // the member whose data read failed, if any
    std::vector<std::string> data;
};

Walk walk(const std::string& path, InflateDecoder decoder, int32_t piece) {
    Walk walked;
    host::OpenMode mode;
    std::unique_ptr<host::File> file;
    PayloadReader reader;
    if (!host::OpenMode::parse("rb", mode) ||
        host::openFile(std::string_view(path), mode, host::Share::DenyNone, file) != 0 ||
        reader.Open(*file, decoder) != KRT_ERR_OK) {
        walked.transcript = "cannot open";
        return walked;
    }
    file.reset();  // the reader reads a duplicate of its own
    std::ostringstream out;
    TarEntry entry;
    std::string buffer(static_cast<size_t>(piece), '\0');
    while ((walked.end = reader.Next(entry)) == KRT_ERR_OK) {
        const std::string name = host::wideToAnsi(entry.GetName());
        out << name << " " << entry.GetSize() << " '" << entry.GetType() << "'";
        std::string data;
        int32_t count = 0;
        while (piece > 0 && (count = entry.ReadData(buffer.data(), piece)) > 0)
            data.append(buffer.data(), static_cast<size_t>(count));
        if (count < 0) {
            out << " read failed (" << (entry.ReadFailedOnIo() ? "io" : "stream") << ")";
            if (walked.failedMember.empty())
                walked.failedMember = name;
        }
        out << " data " << data.size() << " " << std::hash<std::string>{}(data) << "\n";
        walked.data.push_back(data);
    }
    out << "end " << walked.end << ", again " << reader.Next(entry);
    const int rewound = reader.Rewind();
    out << ", rewind " << rewound;
    if (rewound == KRT_ERR_OK) {
        const int first = reader.Next(entry);
        out << ", first " << first << " "
            << (first == KRT_ERR_OK ? host::wideToAnsi(entry.GetName()) : "");
    }
    out << ", status " << reader.status();
    walked.transcript = out.str();
    return walked;
}

class PayloadDecoderTest : public test_support::MachineTest {
  protected:
    void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

    // Text that compresses with dynamic blocks full of matches, as most payloads do.
    static std::string text(size_t size, unsigned seed) {
        std::string words[] = {"alpha ", "beta ", "gamma\n", "delta ", "payload ", "member "};
        std::string out;
        while (out.size() < size) {
            seed = seed * 1103515245 + 12345;
            out += words[(seed >> 16) % 6];
            out += static_cast<char>('a' + (seed >> 8) % 26);
        }
        out.resize(size);
        return out;
    }

    // src/ with the members given, each name followed by its data; answers the gzip
    // stream of its tar archive (GNU tar and gzip, as packages are made).
    std::string payload(const std::vector<std::pair<std::string, std::string>>& members) {
        const std::string src = hostPath("src");
        std::string names;
        for (const auto& [name, data] : members) {
            fs::create_directories(fs::path(src + "/" + name).parent_path());
            test_support::writeHostFile(src + "/" + name, data);
            names += " " + name;
        }
        run("cd " + src + " && tar --format=gnu --no-recursion --mtime=@1000000000 --owner=0" +
            " --group=0 --numeric-owner -cf " + hostPath("p.tar") + names + " && gzip -n -9 -c " +
            hostPath("p.tar") + " > " + hostPath("p.tar.gz"));
        return test_support::readHostFile(hostPath("p.tar.gz"));
    }

    // Bytes without repeats, which deflate stores; the same each run, as is the whole
    // stream, so that a damaged offset hits the same place every time.
    static std::string randomBytes(size_t size) {
        std::string out(size, '\0');
        uint64_t state = 88172645463325252u;
        for (char& byte : out) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            byte = static_cast<char>(state >> 56);
        }
        return out;
    }

    // The walks of `stream` with every decoder and piece size; each decoder's walk must
    // equal zlib's. Answers zlib's walks, one per piece size.
    std::vector<Walk> walkAll(const std::string& stream, const std::string& what) {
        const std::string path = hostPath("payload");
        test_support::writeHostFile(path, stream);
        std::vector<Walk> zlibWalks;
        for (const int32_t piece : kPieces) {
            const Walk zlibWalk = walk(path, InflateDecoder::Zlib, piece);
            for (const InflateDecoder decoder : decodersBesideZlib()) {
                EXPECT_EQ(walk(path, decoder, piece).transcript, zlibWalk.transcript)
                    << what << ", " << nameOf(decoder) << ", pieces of " << piece;
            }
            zlibWalks.push_back(zlibWalk);
        }
        return zlibWalks;
    }
};

TEST_F(PayloadDecoderTest, EveryDecoderGivesTheMembersBytesAsTarWroteThem) {
    const std::vector<std::pair<std::string, std::string>> members = {
        {"text.txt", text(700 * 1024, 1)},
        {"random.bin", randomBytes(300 * 1024)},
        {"empty", ""},
        {"dir/" + std::string(150, 'n'), text(5000, 2)},
        {"small", "x"},
    };
    const std::string stream = payload(members);
    const std::string path = hostPath("payload");
    test_support::writeHostFile(path, stream);
    for (const InflateDecoder decoder : builtInDecoders()) {
        for (const int32_t piece : {kInstallerPiece, 1024, 7}) {
            const Walk walked = walk(path, decoder, piece);
            EXPECT_EQ(walked.end, KRT_ERR_EOF) << nameOf(decoder) << " " << piece;
            EXPECT_EQ(walked.failedMember, "") << nameOf(decoder) << " " << piece;
            ASSERT_EQ(walked.data.size(), members.size()) << nameOf(decoder) << " " << piece;
            for (size_t i = 0; i < members.size(); ++i) {
                EXPECT_TRUE(walked.data[i] == members[i].second)
                    << nameOf(decoder) << " " << piece << " " << members[i].first;
            }
        }
    }
    walkAll(stream, "intact");
}

// A payload may come as several gzip members one after the other, a member boundary
// anywhere in the archive, or as a plain archive without the gzip magic: zlib reads all
// of these whole, and so must every decoder.
TEST_F(PayloadDecoderTest, ConcatenatedMembersAndPlainArchivesAreReadWhole) {
    const std::vector<std::pair<std::string, std::string>> members = {
        {"a.txt", text(150 * 1024, 6)},
        {"b.bin", randomBytes(70 * 1024)},
        {"c.txt", text(90 * 1024, 7)},
    };
    (void)payload(members);
    const std::string tar = test_support::readHostFile(hostPath("p.tar"));
    const auto gzipped = [&](const std::string& bytes) {
        test_support::writeHostFile(hostPath("part"), bytes);
        run("gzip -n -c " + hostPath("part") + " > " + hostPath("part.gz"));
        return test_support::readHostFile(hostPath("part.gz"));
    };
    const size_t third = tar.size() / 3;
    const struct {
        const char* what;
        std::string stream;
    } cases[] = {
        {"split inside a.txt", gzipped(tar.substr(0, third)) + gzipped(tar.substr(third))},
        {"split at a header block", gzipped(tar.substr(0, 512)) + gzipped(tar.substr(512))},
        {"three members, one empty",
         gzipped(tar.substr(0, third)) + gzipped("") + gzipped(tar.substr(third))},
        {"plain archive", tar},
    };
    for (const auto& c : cases) {
        const std::vector<Walk> walks = walkAll(c.stream, c.what);
        for (const Walk& walked : walks)
            EXPECT_EQ(walked.end, KRT_ERR_EOF) << c.what << "\n" << walked.transcript;
        const Walk& whole = walks.front();
        ASSERT_EQ(whole.data.size(), members.size()) << c.what << "\n" << whole.transcript;
        for (size_t i = 0; i < members.size(); ++i)
            EXPECT_TRUE(whole.data[i] == members[i].second) << c.what << " " << members[i].first;
    }
}

// zlib fills its buffer 128 KiB at a time and notices a wrong CRC even when the data ends
// exactly where the buffer does. Archives of one member ending just before, at and just
// after that point (one 512-byte record each, no padding), with the CRC changed.
TEST_F(PayloadDecoderTest, AWrongCrcAtTheEndOfZlibsBufferIsNoticedAsZlibNoticesIt) {
    const std::string src = hostPath("src");
    fs::create_directories(src);
    const int64_t kBuffer = 128 * 1024;
    static const struct {
        int64_t streamSize;  // the archive's size: header, data, two end blocks
        int end;
    } cases[] = {
        {kBuffer - 512, KRT_ERR_IO},
        {kBuffer, KRT_ERR_IO},
        {kBuffer + 512, KRT_ERR_EOF},
    };
    for (const auto& c : cases) {
        test_support::writeHostFile(src + "/f",
                                    text(static_cast<size_t>(c.streamSize - 3 * 512), 11));
        run("cd " + src + " && tar --format=gnu --mtime=@1000000000 -b 1 -cf " + hostPath("p.tar") +
            " f && gzip -n -9 -c " + hostPath("p.tar") + " > " + hostPath("p.tar.gz"));
        ASSERT_EQ(fs::file_size(hostPath("p.tar")), static_cast<uintmax_t>(c.streamSize));
        std::string stream = test_support::readHostFile(hostPath("p.tar.gz"));
        stream[stream.size() - 8] ^= 0x01;
        const std::string what = "archive of " + std::to_string(c.streamSize);
        const Walk whole = walkAll(stream, what).front();
        EXPECT_EQ(whole.end, c.end) << what << "\n" << whole.transcript;
    }
}

// A changed byte at every 41st offset and a cut at every 37th length of a small payload:
// wherever the damage lies, every decoder answers what zlib answers.
TEST_F(PayloadDecoderTest, DamageAnywhereIsAnsweredAsZlibAnswersIt) {
    const std::string stream = payload({
        {"one.txt", text(40 * 1024, 8)},
        {"two.bin", randomBytes(3000)},
        {"three.txt", text(20 * 1024, 9)},
    });
    for (size_t at = 0; at < stream.size(); at += 41) {
        std::string changed = stream;
        changed[at] = static_cast<char>(changed[at] ^ 0x10);
        walkAll(changed, "byte changed at " + std::to_string(at));
    }
    for (size_t length = 0; length < stream.size(); length += 37)
        walkAll(stream.substr(0, length), "cut at " + std::to_string(length));
}

// Seeks and rewinds of the stream itself, answered alike by every decoder: forwards the
// data is skipped, backwards the stream starts again, and after damage nothing moves.
TEST_F(PayloadDecoderTest, SeeksAndRewindsAnswerAsZlibAnswersThem) {
    std::string stream = payload({{"a.txt", text(400 * 1024, 10)}});
    const std::string path = hostPath("payload");
    const auto script = [&](InflateDecoder decoder) {
        host::OpenMode mode;
        std::unique_ptr<host::File> file;
        int descriptor = -1;
        if (!host::OpenMode::parse("rb", mode) ||
            host::openFile(std::string_view(path), mode, host::Share::DenyNone, file) != 0 ||
            host::duplicateDescriptor(*file, descriptor) != 0)
            return std::string("cannot open");
        std::unique_ptr<InflateStream> inflated = openInflateStream(descriptor, decoder);
        if (!inflated)
            return std::string("cannot open the stream");
        std::ostringstream out;
        std::string buffer(300 * 1024, '\0');
        const auto read = [&](int32_t length) {
            const int32_t count = inflated->read(buffer.data(), length);
            out << "read " << length << ": " << count << " "
                << std::hash<std::string>{}(buffer.substr(0, count > 0 ? count : 0)) << "\n";
        };
        const auto seek = [&](int64_t offset) {
            out << "seek " << offset << ": " << inflated->seek(offset) << "\n";
        };
        read(1000);
        seek(300000);  // forwards: skipped
        read(1000);
        seek(100);  // backwards: from the start again
        read(200 * 1024);
        seek(-1);
        read(10);
        out << "rewind: " << inflated->rewind() << "\n";
        read(1000);
        seek(10 * 1000 * 1000);  // past the end
        read(1000);
        seek(5);
        read(1000);
        read(290 * 1024);
        read(290 * 1024);
        out << "failed on I/O: " << inflated->failedOnIo() << "\n";
        seek(0);
        out << "rewind: " << inflated->rewind() << "\n";
        read(100);
        return out.str();
    };
    test_support::writeHostFile(path, stream);
    const std::string zlibIntact = script(InflateDecoder::Zlib);
    stream[stream.size() - 6] ^= 0x01;  // the CRC
    test_support::writeHostFile(path, stream);
    const std::string zlibDamaged = script(InflateDecoder::Zlib);
    // Intact, no read fails, a read past the end gives 0 and a backward seek or a rewind
    // gives the first bytes again; with the CRC changed the end fails, and so does every
    // seek, rewind and read after it.
    EXPECT_EQ(zlibIntact.find(": -1 "), std::string::npos) << zlibIntact;
    EXPECT_NE(zlibIntact.find("seek 10000000: 10000000\nread 1000: 0 "), std::string::npos)
        << zlibIntact;
    const std::string firstRead = zlibIntact.substr(0, zlibIntact.find('\n'));
    EXPECT_NE(zlibIntact.find("rewind: 0\n" + firstRead), std::string::npos) << zlibIntact;
    EXPECT_NE(zlibDamaged.find("rewind: -1\nread 100: -1"), std::string::npos) << zlibDamaged;
    for (const InflateDecoder decoder : decodersBesideZlib()) {
        test_support::writeHostFile(path, stream);
        EXPECT_EQ(script(decoder), zlibDamaged) << nameOf(decoder);
        stream[stream.size() - 6] ^= 0x01;
        test_support::writeHostFile(path, stream);
        EXPECT_EQ(script(decoder), zlibIntact) << nameOf(decoder);
        stream[stream.size() - 6] ^= 0x01;
    }
}

// Each case changes the stream of one payload; `end` and `failed` are what zlib answers
// a walk in the installer's pieces (the code that ends it, and the member whose data read
// failed), and every decoder must answer all of it, member by member and for every piece
// size, exactly as zlib does. zlib notices neither a missing trailer behind whole data nor
// what follows the member behind the archive's end block.
TEST_F(PayloadDecoderTest, DamagedStreamsAreAnsweredAsZlibAnswersThem) {
    const std::string stream = payload({
        {"first.txt", text(200 * 1024, 3)},
        {"random.bin", randomBytes(200 * 1024)},
        {"last.txt", text(300 * 1024, 4)},
    });
    const int64_t size = static_cast<int64_t>(stream.size());
    // Inside the deflate data of each member; random.bin is stored, so its place in the
    // stream is about where it is in the archive.
    const int64_t inFirst = 2000;
    const int64_t inRandom = size / 2;
    const int64_t inLast = size - 20000;
    enum Kind { Cut, Change, Append };
    const struct {
        const char* what;
        Kind kind;
        int64_t at;  // offset in the stream; a negative one counts from its end
        std::string appended;
        int end;
        const char* failed;
    } cases[] = {
        {"intact", Append, 0, "", KRT_ERR_EOF, ""},
        {"cut inside the gzip header", Cut, 5, "", KRT_ERR_IO, ""},
        {"cut inside first.txt", Cut, inFirst, "", KRT_ERR_IO, "first.txt"},
        {"cut inside random.bin", Cut, inRandom, "", KRT_ERR_IO, "random.bin"},
        {"cut inside last.txt", Cut, inLast, "", KRT_ERR_IO, "last.txt"},
        {"cut before the trailer", Cut, -8, "", KRT_ERR_EOF, ""},
        {"cut inside the trailer", Cut, -3, "", KRT_ERR_EOF, ""},
        {"method byte changed", Change, 2, "", KRT_ERR_IO, ""},
        {"reserved flag set", Change, 3, "", KRT_ERR_IO, ""},
        {"byte changed in first.txt", Change, inFirst, "", KRT_ERR_IO, ""},
        // Stored data decodes; the member's CRC then differs.
        {"byte changed in random.bin", Change, inRandom, "", KRT_ERR_IO, "last.txt"},
        {"byte changed in last.txt", Change, inLast, "", KRT_ERR_IO, "last.txt"},
        {"wrong CRC", Change, -8, "", KRT_ERR_IO, "last.txt"},
        {"wrong length", Change, -2, "", KRT_ERR_IO, "last.txt"},
        {"trailing garbage", Append, 0, "garbage after the stream", KRT_ERR_EOF, ""},
        {"trailing gzip magic and garbage", Append, 0, "\x1f\x8bgarbage", KRT_ERR_EOF, ""},
        {"trailing gzip magic alone", Append, 0, "\x1f\x8b", KRT_ERR_EOF, ""},
        {"one trailing byte of magic", Append, 0, "\x1f", KRT_ERR_EOF, ""},
        {"a second member", Append, 0, payload({{"second.txt", text(1000, 5)}}), KRT_ERR_EOF, ""},
    };
    for (const auto& c : cases) {
        std::string damaged = stream;
        const size_t at = static_cast<size_t>(c.at < 0 ? size + c.at : c.at);
        if (c.kind == Cut)
            damaged.resize(at);
        else if (c.kind == Change)
            damaged[at] = static_cast<char>(damaged[at] ^ (at == 3 ? 0x20 : 0x41));
        else
            damaged += c.appended;
        const Walk whole = walkAll(damaged, c.what).front();
        EXPECT_EQ(whole.end, c.end) << c.what << "\n" << whole.transcript;
        EXPECT_EQ(whole.failedMember, c.failed) << c.what << "\n" << whole.transcript;
    }
}

}  // namespace
