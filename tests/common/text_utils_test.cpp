/*
 * Checks the free text functions and the Base64 codec, and then the directory reported for the
 * running program. Many of these functions come in a form that fills a caller's buffer and a form
 * that returns or fills a std::string; where both exist, the tables mostly send one row through
 * both and expect them to agree. Buffers are filled with '#' beforehand where the exact limit
 * matters, so that a write past the given size shows. Encoders are paired with their decoders to
 * prove that the bytes come back. The last test works out the expected directory by itself from
 * the program's path and the environment.
 */
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/module_directory.h"
#include "common/text_utils.h"
#include "host/text_encoding.h"

namespace {

TEST(TextUtils, SkipBlanks) {
    // Blanks here are spaces and tabs. A newline is not skipped, so " \n" leaves "\n".
    static const struct {
        const char* text;
        const char* rest;
    } cases[] = {{"  \t x y", "x y"}, {"x", "x"}, {"", ""}, {" \n", "\n"}};
    for (const auto& c : cases) {
        EXPECT_STREQ(skipBlanks(c.text), c.rest) << '"' << c.text << '"';
        const std::u16string wide = host::ansiToWide(c.text);
        EXPECT_EQ(std::u16string(skipBlanks(wide.c_str())), host::ansiToWide(c.rest)) << c.text;
    }
}

// The line ends at the first carriage return or newline, and the blanks before that point go as
// well. "a \rb" is first cut to "a " and then to "a". Leading blanks stay.
TEST(TextUtils, TrimLine) {
    static const struct {
        const char* text;
        const char* trimmed;
    } cases[] = {
        {"login x \t\r\n", "login x"},
        {"a b\nc d", "a b"},
        {"a \rb", "a"},
        {"  ", ""},
        {"", ""},
        {"keep", "keep"},
        {" lead", " lead"},
    };
    for (const auto& c : cases) {
        std::string narrow = c.text;
        // The function shortens the text by writing a zero into the string's storage, which leaves
        // size() unchanged. The result is therefore read through c_str(), up to that zero.
        trimLine(narrow.data());
        EXPECT_STREQ(narrow.c_str(), c.trimmed) << '"' << c.text << '"';
        std::u16string wide = host::ansiToWide(c.text);
        trimLine(wide.data());
        EXPECT_EQ(std::u16string(wide.c_str()), host::ansiToWide(c.trimmed)) << c.text;
    }
    trimLine(static_cast<char*>(nullptr));
}

TEST(TextUtils, HexRoundTrip) {
    static const struct {
        std::string bytes;
        const char* hex;
    } cases[] = {
        {"", ""},
        {std::string("\x00\x01\xAB\xFF", 4), "0001ABFF"},
        {"KRT", "4B5254"},
    };
    for (const auto& c : cases) {
        char hex[16];
        hexEncode(c.bytes.data(), c.bytes.size(), hex);
        EXPECT_STREQ(hex, c.hex);
        EXPECT_EQ(hexEncode(c.bytes), c.hex);
        unsigned char bytes[8] = {};
        // The answer is the number of bytes and not of digits, so "0001ABFF" gives 4.
        ASSERT_EQ(hexDecode(c.hex, bytes, sizeof bytes), static_cast<int>(c.bytes.size())) << c.hex;
        EXPECT_EQ(std::memcmp(bytes, c.bytes.data(), c.bytes.size()), 0) << c.hex;
        std::string decoded;
        ASSERT_TRUE(hexDecode(c.hex, decoded)) << c.hex;
        EXPECT_EQ(decoded, c.bytes) << c.hex;
    }
}

TEST(TextUtils, HexDecodeRefusesBadInput) {
    // The two result columns differ only in the last row: four bytes do not fit the buffer of
    // three, while the std::string takes them. An odd number of digits, or any character that is
    // no hex digit, fails in both forms.
    static const struct {
        const char* hex;
        int result;      // into a three-byte buffer
        bool unbounded;  // into a std::string
    } cases[] = {
        {"abCD", 2, true},   {"abc", -1, false},     {"0g", -1, false},
        {"g0", -1, false},   {"0 ", -1, false},      {"-1", -1, false},
        {"010203", 3, true}, {"01020304", -1, true},  // one byte more than the buffer holds
    };
    for (const auto& c : cases) {
        unsigned char bytes[3];
        EXPECT_EQ(hexDecode(c.hex, bytes, sizeof bytes), c.result) << c.hex;
        // Old contents show whether a refused text leaves the target alone, as it must.
        std::string decoded = "old";
        EXPECT_EQ(hexDecode(std::string_view(c.hex), decoded), c.unbounded) << c.hex;
        if (!c.unbounded) {
            EXPECT_EQ(decoded, "old") << c.hex;
        }
    }
    EXPECT_EQ(hexDecode(static_cast<const char*>(nullptr), nullptr, 0), -1);
}

TEST(PercentCoding, EncodesControlPercentAndHighBytes) {
    // Encoded are the bytes below 0x20, the percent sign and everything from 0x7F up. Space (0x20)
    // and '~' (0x7E) are the outermost bytes that stay plain. The hex digits come out in upper
    // case.
    static const struct {
        std::string text;
        const char* encoded;
    } cases[] = {
        {"a%\n\xE9", "a%25%0A%E9"},
        {"plain text ~!", "plain text ~!"},
        {"\x01\x1F\x7F\x80\xFF", "%01%1F%7F%80%FF"},
        {"", ""},
    };
    for (const auto& c : cases) {
        char buffer[64];
        EXPECT_EQ(percentEncode(c.text.c_str(), buffer, sizeof buffer), buffer) << c.encoded;
        EXPECT_STREQ(buffer, c.encoded);
        EXPECT_EQ(percentEncode(c.text), c.encoded);
    }
    // The std::string form knows its length and encodes a zero byte as %00. For the buffer form a
    // zero is the end of the text.
    EXPECT_EQ(percentEncode(std::string("a\0b", 3)), "a%00b");
}

TEST(PercentCoding, StopsWhenTheBufferFills) {
    // An escape is written whole or not at all, and the terminator needs room too. "ab%" takes 2 +
    // 3 + 1 = 6 bytes, so with 5 the output stops after "ab". For "x%y", 5 bytes hold "x%25" and
    // its terminator but not the 'y'.
    static const struct {
        const char* text;
        size_t size;
        bool complete;
        const char* written;
    } cases[] = {
        {"abc", 4, true, "abc"},   {"abc", 3, false, "ab"},   {"abc", 1, false, ""},
        {"ab%", 6, true, "ab%25"}, {"ab%", 5, false, "ab"},   {"%", 4, true, "%25"},
        {"%", 3, false, ""},       {"x%y", 5, false, "x%25"}, {"x%y", 6, true, "x%25y"},
    };
    for (const auto& c : cases) {
        char buffer[16];
        std::memset(buffer, '#', sizeof buffer);
        char* result = percentEncode(c.text, buffer, c.size);
        EXPECT_EQ(result, c.complete ? buffer : nullptr) << c.text << " in " << c.size;
        EXPECT_STREQ(buffer, c.written) << c.text << " in " << c.size;
        // The sizes in the table reach 6 at most, so this reads the first byte beyond the
        // permitted part while staying inside the array of 16.
        EXPECT_EQ(buffer[c.size], '#') << "wrote past the buffer: " << c.text << " in " << c.size;
    }
    // With size 0 there is no room even for the terminator, so the call has to fail without
    // writing.
    char untouched = '#';
    EXPECT_EQ(percentEncode("a", &untouched, 0), nullptr);
    EXPECT_EQ(untouched, '#');
}

// Decoding can work in place because three characters become one and the text never grows. A '%'
// without two hex digits after it stays as it is: in "%%41" the first one is kept and the second
// begins the escape for 'A', which gives "%A".
TEST(PercentCoding, DecodesInPlace) {
    static const struct {
        const char* text;
        std::string decoded;
    } cases[] = {
        {"a%25b", "a%b"},
        {"%4a%4A", "JJ"},
        {"%zz", "%zz"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%%41", "%A"},
        {"x%00y", std::string("x\0y", 3)},
        {"", ""},
        {"%E9", "\xE9"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        const size_t length = percentDecode(text.data());
        // The returned length is needed to see the whole result, since %00 puts a zero byte in the
        // middle of the text.
        EXPECT_EQ(std::string(text.data(), length), c.decoded) << c.text;
        EXPECT_EQ(percentDecode(std::string_view(c.text)), c.decoded) << c.text;
    }
    EXPECT_EQ(percentDecode(static_cast<char*>(nullptr)), 0u);
}

TEST(PercentCoding, RoundTripsEveryByte) {
    std::string all;
    // Starts at 1 because a zero byte would end the text for the buffer form. Of the 255 bytes,
    // 161 become escapes of three characters and 94 stay plain, which makes 577 characters and
    // fits the buffer.
    for (int byte = 1; byte < 256; ++byte) {
        all += static_cast<char>(byte);
    }
    char buffer[1024];
    ASSERT_NE(percentEncode(all.c_str(), buffer, sizeof buffer), nullptr);
    EXPECT_EQ(percentDecode(buffer), all.size());
    EXPECT_EQ(std::string(buffer), all);
}

TEST(Utf8ToUtf16, DecodesOneToThreeByteSequences) {
    // A source length of -1 means that the text runs to its zero, and a zero also ends text whose
    // length is given, as in "ab\0cd". In a two-byte sequence the low bits of any non-zero second
    // byte are used: 0xC3 gives 0xC0 and 0x41 adds 1, together U+00C1.
    static const struct {
        std::string source;
        int sourceLength;
        int destinationSize;
        int result;
        std::u16string units;
    } cases[] = {
        {"caf\xC3\xA9", -1, 16, 0, u"caf\u00E9"},
        {"caf\xC3\xA9", -1, 5, 0, u"caf\u00E9"},  // four units and the terminator
        {"caf\xC3\xA9", -1, 4, -1, u""},          // no room for the terminator
        {"\xE2\x82\xAC", -1, 4, 0, u"\u20AC"},
        {"\xC3", -1, 4, -1, u""},           // second byte missing
        {"\xC3\x41", -1, 4, 0, u"\u00C1"},  // only checked for non-zero
        {"\xE2\x82", -1, 4, -1, u""},
        {"\xE2\x41\xAC", -1, 4, -1, u""},
        {"\xF0\x9F\x98\x80", -1, 8, -1, u""},  // four-byte leads are refused
        {"a\x80", -1, 4, -1, u""},
        {"abcdef", 3, 8, 0, u"abc"},
        {std::string("ab\0cd", 5), 5, 8, 0, u"ab"},
        {"\xC3\xA9", 1, 8, -1, u""},  // sequence cut by the length
    };
    for (const auto& c : cases) {
        char16_t destination[20];
        std::fill(std::begin(destination), std::end(destination), u'#');
        EXPECT_EQ(utf8ToUtf16(c.source.data(), c.sourceLength, destination, c.destinationSize),
                  c.result)
            << c.source << " into " << c.destinationSize;
        // The units are compared only after success; a failed call may leave a partial result
        // behind.
        if (c.result == 0) {
            EXPECT_EQ(std::u16string(destination), c.units) << c.source;
        }
        EXPECT_EQ(destination[c.destinationSize], u'#') << "overrun: " << c.source;
    }
}

TEST(Utf8ToUtf16, EmptySourceSucceedsButDestinationIsRequired) {
    char16_t destination[4] = {u'#', u'#', u'#', u'#'};
    EXPECT_EQ(utf8ToUtf16(nullptr, -1, destination, 4), 0);
    EXPECT_EQ(utf8ToUtf16("abc", 0, destination, 4), 0);
    // The two calls before took an empty source, a null pointer and a length of 0, and succeeded
    // without writing anything, not even a terminator. Empty text with length -1, further down,
    // does write one.
    EXPECT_EQ(destination[0], u'#');
    EXPECT_EQ(utf8ToUtf16("abc", -1, nullptr, 4), -1);
    EXPECT_EQ(utf8ToUtf16("abc", -1, destination, 0), -1);
    EXPECT_EQ(utf8ToUtf16("", -1, destination, 1), 0);
    EXPECT_EQ(destination[0], u'\0');
}

TEST(WideTextToInteger, SignHexAndDecimal) {
    // The prefix 0x counts only without a sign, so "+0x1F" stops at the 'x' and gives 0. Hex fills
    // all 32 bits, which makes 0xFFFFFFFF come out as -1. A minus acts as if it negated the value
    // of the rest: "--5" gives 5, and a large negative number gives -INT_MAX, where toInteger()
    // gives INT_MIN.
    static const struct {
        const char16_t* text;
        int value;
    } cases[] = {
        {u"-42", -42},
        {u"0x1F", 31},
        {u"+0x1F", 0},
        {u"0X1f", 31},
        {u"42abc", 42},
        {u"", 0},
        {u"0x", 0},
        {u" 7", 7},
        {u"+15", 15},
        {u"-", 0},
        {u"0xFFFFFFFF", -1},
        {u"99999999999", INT_MAX},
        {u"-99999999999", -INT_MAX},
        {u"--5", 5},
        {u"0012", 12},
        {u"x1", 0},
        {u"12\u00E93", 12},  // a unit outside ASCII ends the number
        {u"1\u0131", 1},     // and is not cut down to the byte '1'
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wideTextToInteger(c.text), c.value) << host::wideToAnsi(c.text);
    }
    EXPECT_EQ(wideTextToInteger(nullptr), 0);
    // Only the first 63 bytes are read.
    const std::u16string longNumber = std::u16string(62, u'0') + u"12";
    EXPECT_EQ(wideTextToInteger(longNumber.c_str()), 1);
}

TEST(Base64, Rfc4648Vectors) {
    // Three bytes become four characters, and a shorter last group is filled up with '='. For "f"
    // the bits 01100110 split into 011001, which is 25 or 'Z', and 10 followed by four zeros,
    // which is 32 or 'g'.
    static const struct {
        const char* text;
        const char* encoded;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        char buffer[16];
        // The returned length leaves out the terminator, though the buffer must have room for it.
        EXPECT_EQ(base64Encode(c.text, buffer, sizeof buffer),
                  static_cast<int>(std::strlen(c.encoded)))
            << c.text;
        EXPECT_STREQ(buffer, c.encoded);
        EXPECT_EQ(base64Encode(std::string_view(c.text)), c.encoded);
        EXPECT_EQ(base64Decode(c.encoded, buffer, sizeof buffer),
                  static_cast<int>(std::strlen(c.text)))
            << c.encoded;
        EXPECT_STREQ(buffer, c.text);
        std::string bytes;
        ASSERT_TRUE(base64Decode(std::string_view(c.encoded), bytes)) << c.encoded;
        EXPECT_EQ(bytes, c.text);
    }
}

TEST(Base64, StringFormsMatchTheBoundedFormsAtEveryLength) {
    // Every remainder of the length modulo 3, and bytes of every kind, including zero.
    std::string bytes;
    for (int length = 0; length <= 10; ++length) {
        char buffer[32];
        const int encodedLength = base64Encode(bytes.data(), bytes.size(), buffer, sizeof buffer);
        ASSERT_GE(encodedLength, 0) << length;
        const std::string encoded = base64Encode(std::string_view(bytes));
        EXPECT_EQ(encoded, std::string(buffer, static_cast<size_t>(encodedLength))) << length;
        std::string decoded = "old";
        ASSERT_TRUE(base64Decode(std::string_view(encoded), decoded)) << encoded;
        EXPECT_EQ(decoded, bytes) << encoded;
        // Without its padding the text decodes to the same bytes.
        const std::string unpadded = encoded.substr(0, encoded.find('='));
        ASSERT_TRUE(base64Decode(std::string_view(unpadded), decoded)) << unpadded;
        EXPECT_EQ(decoded, bytes) << unpadded;
        // Added at the end of the round, so that `bytes` has exactly `length` bytes at its start
        // and the first round tests empty input. The first byte added is 0, and later ones such as
        // 159 lie above 0x7F.
        bytes += static_cast<char>(length * 53);
    }
}

TEST(Base64, BinaryAndBoundedBuffers) {
    const std::string binary("\x00\xFF\xFE\x7F", 4);
    char buffer[16];
    ASSERT_EQ(base64Encode(binary.data(), binary.size(), buffer, sizeof buffer), 8);
    EXPECT_STREQ(buffer, "AP/+fw==");
    EXPECT_EQ(base64Decode("AP/+fw==", buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), binary);

    EXPECT_EQ(base64Encode("foo", buffer, 5), 4);  // four characters and the terminator
    EXPECT_EQ(base64Encode("foo", buffer, 4), -1);
    // The decoder also writes a terminator: three decoded bytes need a buffer of four, and with
    // three the call fails.
    EXPECT_EQ(base64Decode("Zm9v", buffer, 4), 3);
    EXPECT_EQ(base64Decode("Zm9v", buffer, 3), -1);
    EXPECT_EQ(base64Decode("Zm9v", buffer, 0), -1);
}

TEST(Base64, DecodeRefusesBadInput) {
    // Characters left over after the groups of four carry six bits each. One alone cannot make a
    // byte, so "Z" and "Zm9vY" fail, while two give one byte and three give two. The first '='
    // ends the input, so what follows it is not examined and "=" alone is valid empty text.
    static const struct {
        const char* text;
        int result;
        const char* decoded;
    } cases[] = {
        {"Zm9v!", -1, nullptr},   {"Zm 9v", -1, nullptr}, {"Z", -1, nullptr},
        {"Zm9vY", -1, nullptr},   {"Zg", 1, "f"},         {"Zm8", 2, "fo"},
        {"Zg==trailing", 1, "f"}, {"=", 0, ""},
    };
    for (const auto& c : cases) {
        char buffer[16];
        EXPECT_EQ(base64Decode(c.text, buffer, sizeof buffer), c.result) << c.text;
        std::string bytes = "old";
        EXPECT_EQ(base64Decode(std::string_view(c.text), bytes), c.result >= 0) << c.text;
        if (c.decoded != nullptr) {
            EXPECT_STREQ(buffer, c.decoded) << c.text;
            EXPECT_EQ(bytes, c.decoded) << c.text;
        } else {
            EXPECT_EQ(bytes, "old") << c.text;
        }
    }
}

// The Windows form of the host directory `directory`: X:\... below a drive directory
// $VXQKRT_ROOT/drive_x, otherwise Z:\ and the whole path, each with a final backslash.
std::string windowsDirectoryOf(const std::filesystem::path& directory) {
    std::string host = directory.lexically_normal().string();
    std::string windows;
    const char* root = std::getenv("VXQKRT_ROOT");
    std::error_code error;
    const std::filesystem::path resolvedRoot = root == nullptr || *root == 0
                                                   ? std::filesystem::path()
                                                   : std::filesystem::weakly_canonical(root, error);
    // Stops before 'z', because that letter stands for the whole host file system and is the
    // answer when no drive directory matches.
    for (char letter = 'a'; letter < 'z' && windows.empty() && !resolvedRoot.empty(); ++letter) {
        const std::string drive = (resolvedRoot / (std::string("drive_") + letter)).string();
        // The slash keeps a directory such as drive_c2 from passing as part of drive_c. rfind()
        // with position 0 looks only at the start of the text.
        if (host == drive || host.rfind(drive + "/", 0) == 0) {
            // With the root /r, the directory /r/drive_c/bin becomes "C:" and "/bin", and after
            // the steps below "C:\bin\". The drive directory itself leaves only "C:", which then
            // gets its backslash.
            windows = std::string(1, static_cast<char>(letter - 'a' + 'A')) + ":" +
                      host.substr(drive.size());
        }
    }
    if (windows.empty()) {
        windows = "Z:" + host;
    }
    std::replace(windows.begin(), windows.end(), '/', '\\');
    // The host's root directory has become "Z:\" by now and must not get a second backslash.
    if (windows.back() != '\\') {
        windows += '\\';
    }
    return windows;
}

TEST(ModuleDirectoryTest, DirectoryOfTheTestProgramWithItsBackslash) {
    std::error_code error;
    // On Linux this link leads to the running program, which gives a path that does not depend on
    // the code under test.
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    ASSERT_FALSE(error) << error.message();
    const std::string expected = windowsDirectoryOf(program.parent_path());
    EXPECT_EQ(NarrowString(ModuleDirectory::wide()).view(), expected);
    EXPECT_EQ(ModuleDirectory::narrow().view(), expected);
}

}  // namespace
