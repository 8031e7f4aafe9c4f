// The line transport on a real loopback connection: what goes on the wire, and what a
// received line becomes.
#include "common/line_transport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/sockets.h"
#include "host/network.h"
#include "tests/support/raw_line.h"
#include "tests/support/started_network.h"

namespace {

class LineTransportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        host::SocketHandle listener(openListener(0));
        ASSERT_TRUE(listener.valid());
        host::Endpoint local;
        ASSERT_EQ(host::localEndpoint(listener.get(), local), 0);
        client_.reset(connectTo("127.0.0.1", local.port));
        ASSERT_TRUE(client_.valid());
        server_.reset(host::acceptConnection(listener.get()));
        ASSERT_TRUE(server_.valid());
    }

    // Writes raw bytes from the client.
    void write(const std::string& bytes) {
        ASSERT_EQ(host::sendBytes(client_.get(), bytes.data(), bytes.size()),
                  static_cast<long>(bytes.size()));
    }

    // The raw bytes the client receives up to and including a line feed.
    std::string readRaw() { return test_support::readRawLine(client_.get(), 2000); }

    // One line received by the server, as text (zero bytes included).
    std::string receive(size_t size = 4096, int64_t limit = 2000) {
        std::string buffer(size, '\x7f');
        const int length = receiveLine(server_.get(), buffer.data(), size, limit);
        result_ = length;
        return length < 0 ? std::string() : buffer.substr(0, static_cast<size_t>(length));
    }

    test_support::StartedNetwork network_;
    host::SocketHandle client_;
    host::SocketHandle server_;
    int result_ = 0;
};

TEST_F(LineTransportTest, ReceivedLinesAreCutTrimmedAndDecoded) {
    static const struct {
        const char* wire;
        std::string line;
    } cases[] = {
        {"a%41b\n", "aAb"},
        {"a%4\n", "a%4"},  // no second digit: stays
        {"%zz\n", "%zz"},
        {"%4a%4A\n", "JJ"},
        {"query tool  \t \r\n", "query tool"},
        {"a\rrest\n", "a"},    // cut at the first carriage return
        {"%20x%20\n", " x "},  // blanks encoded are not trimmed
        {"a%00b\n", std::string("a\0b", 3)},
        {"\n", ""},
    };
    for (const auto& c : cases) {
        write(c.wire);
        EXPECT_EQ(receive(), c.line) << c.wire;
        EXPECT_EQ(result_, static_cast<int>(c.line.size())) << c.wire;
    }
}

TEST_F(LineTransportTest, ALineLongerThanTheBufferArrivesInPieces) {
    write(std::string(5000, 'x') + "\n");
    EXPECT_EQ(receive(4096), std::string(4095, 'x'));
    EXPECT_EQ(receive(4096), std::string(905, 'x'));
}

TEST_F(LineTransportTest, LinesThatArriveTogetherAreTakenOneByOne) {
    // Neither reader takes a byte past its line's line feed, so the next read (of either
    // kind, or of a handler reading the socket itself) starts where the line ended.
    write("one\ntwo%41\nthree");
    EXPECT_EQ(receive(), "one");
    std::string line;
    EXPECT_EQ(receiveWholeLine(server_.get(), line, 2000, 100), 1);
    EXPECT_EQ(line, "twoA");
    write(" and four\nfive\n");
    EXPECT_EQ(receive(), "three and four");
    char byte = 0;
    EXPECT_EQ(host::receiveBytes(server_.get(), &byte, 1), 1);
    EXPECT_EQ(byte, 'f');
}

TEST_F(LineTransportTest, AWholeLineArrivesAtOnceUpToItsLimit) {
    // An escape across the 4096th byte, which the bounded reader would split.
    const std::string text = std::string(4094, 'x') + "%41" + std::string(2000, 'y');
    static const struct {
        size_t limit;
        int result;
        std::string line;
    } cases[] = {
        {8000, 1, std::string(4094, 'x') + "A" + std::string(2000, 'y')},
        {text.size() + 1, 1, std::string(4094, 'x') + "A" + std::string(2000, 'y')},
        {text.size(), -1, ""},  // the line feed is one byte too many
    };
    for (const auto& c : cases) {
        write(text + "\n");
        std::string line = "stale";
        EXPECT_EQ(receiveWholeLine(server_.get(), line, 2000, c.limit), c.result) << c.limit;
        EXPECT_EQ(line, c.line) << c.limit;
        if (c.result < 0)
            break;  // the rest of that line is still on its way
    }
    write("abc");
    ASSERT_EQ(host::shutdownSending(client_.get()), 0);
    std::string line;
    EXPECT_EQ(receiveWholeLine(server_.get(), line, 2000, 8000), 0);
    EXPECT_EQ(line, "");
}

TEST_F(LineTransportTest, TimeOutAndEndOfStreamDropTheUnfinishedLine) {
    write("abc");
    EXPECT_EQ(receive(4096, 50), "");
    EXPECT_EQ(result_, 0);
    write("def");
    ASSERT_EQ(host::shutdownSending(client_.get()), 0);
    EXPECT_EQ(receive(), "");
    EXPECT_EQ(result_, 0);
}

TEST_F(LineTransportTest, SentLinesAreEncodedAndEndWithALineFeed) {
    static const struct {
        bool reply;
        bool ok;
        const char* text;
        const char* wire;
    } cases[] = {
        {false, false, "50%", "50%25\n"},
        {false, false, "a\tb", "a%09b\n"},
        {false, false, "caf\xC3\xA9~\x7F", "caf%C3%A9~%7F\n"},
        {false, false, "", "\n"},
        {true, true, "Exiting", "OK Exiting\n"},
        {true, false, "Command not recognized\n", "ERROR Command not recognized%0A\n"},
    };
    for (const auto& c : cases) {
        const int sent =
            c.reply ? sendReply(server_.get(), c.ok, c.text) : sendLine(server_.get(), c.text);
        const size_t prefix = c.reply ? std::strlen(c.ok ? "OK " : "ERROR ") : 0;
        EXPECT_EQ(sent, static_cast<int>(prefix + std::strlen(c.text))) << c.text;
        EXPECT_EQ(readRaw(), c.wire) << c.text;
    }
}

TEST_F(LineTransportTest, EveryByteSurvivesTheRoundTrip) {
    std::string text;
    for (int byte = 1; byte < 256; ++byte)
        text += static_cast<char>(byte);
    text += 'x';  // not a trailing blank
    ASSERT_EQ(sendLine(client_.get(), text.c_str()), static_cast<int>(text.size()));
    EXPECT_EQ(receive(), text);
}

TEST_F(LineTransportTest, SendingToAPeerThatHasGoneFails) {
    server_.reset();
    int sent = 0;
    for (int attempt = 0; attempt < 50 && sent >= 0; ++attempt)
        sent = sendLine(client_.get(), "anyone there?");
    EXPECT_EQ(sent, -1);
}

}  // namespace
