// Reading the reply lines of package commands, whose texts the server does not escape,
// and printing them as vxqcli does.
#include "tools/command_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/host_report.h"

namespace {

// A record as "code|name|version|file|description|size".
std::string show(const ReplyRecord& r) {
    // Empty fields stay visible as neighbouring bars: "26|||a.pkg||0" has code 26, a file and size
    // 0, but no name, version or description.
    return std::to_string(r.code) + "|" + r.name + "|" + r.version + "|" + r.file + "|" +
           r.description + "|" + std::to_string(r.size);
}

// A line is the overall code and a semicolon, then records of six fields. A description may hold
// both separators, so a semicolon alone does not end a record: in "0;0,app,1.0,,a;5,b,0;" the text
// "5,b,0" has too few fields to be a record, and the description is "a;5,b". The last record may
// lack its closing semicolon.
TEST(CommandReplyTest, RecordsAreReadEvenWhenTheirTextsHoldSeparators) {
    static const struct {
        const char* line;
        int code;
        std::vector<std::string> records;
    } cases[] = {
        {"0;", 0, {}},
        {"7;", 7, {}},
        {"-1;", -1, {}},
        {"26;26,,,a.pkg,,0;", 26, {"26|||a.pkg||0"}},
        {"0;0,zeta,2.0,,The zeta package,0;0,alpha,1.5,,The alpha package,12;",
         0,
         {"0|zeta|2.0||The zeta package|0", "0|alpha|1.5||The alpha package|12"}},
        {"0;0,app,1.0,,Tools, utilities, more,3", 0, {"0|app|1.0||Tools, utilities, more|3"}},
        {"0;0,app,1.0,,a; b,0;5,lib,2,C:\\x,d,0;", 0, {"0|app|1.0||a; b|0", "5|lib|2|C:\\x|d|0"}},
        {"0;0,app,1.0,,a;5,b,0;", 0, {"0|app|1.0||a;5,b|0"}},
        {"0;0,app,1.0,,ends;,0;", 0, {"0|app|1.0||ends;|0"}},
    };
    for (const auto& c : cases) {
        CommandReply reply;
        // A line that cannot be read ends the test here, since the comparisons below need a filled
        // reply.
        ASSERT_TRUE(parseCommandReply(c.line, false, reply)) << c.line;
        EXPECT_EQ(reply.code, c.code) << c.line;
        std::vector<std::string> records;
        for (const ReplyRecord& record : reply.records)
            records.push_back(show(record));
        EXPECT_EQ(records, c.records) << c.line;
    }
}

// A value reply is a code, a space and the rest of the line taken as it stands, separators
// included; a bare "7" gives an empty value. A record reply needs the semicolon directly after the
// code, so "0" and "0 ;" are refused, as are a record with too few fields and a size that is not a
// number.
TEST(CommandReplyTest, ValueRepliesAndLinesThatAreNoReply) {
    static const struct {
        const char* line;
        bool valueReply;
        bool read;
        int code;
        std::string value;
    } cases[] = {
        {"0 blue", true, true, 0, "blue"},
        {"0 two words; a,b", true, true, 0, "two words; a,b"},
        {"2 ", true, true, 2, ""},
        {"7", true, true, 7, ""},
        {"x blue", true, false, 0, ""},
        {"0;", true, false, 0, ""},
        {"ERROR Not authenticated", false, false, 0, ""},
        {"", false, false, 0, ""},
        {"0", false, false, 0, ""},
        {"0 ;", false, false, 0, ""},
        {"0;x;", false, false, 0, ""},
        {"0;0,a,b;", false, false, 0, ""},
        {"0;0,a,1,,d,big;", false, false, 0, ""},
    };
    for (const auto& c : cases) {
        CommandReply reply;
        EXPECT_EQ(parseCommandReply(c.line, c.valueReply, reply), c.read) << c.line;
        // For a refused line only the return value is checked; nothing is expected of what `reply`
        // then holds.
        if (c.read) {
            EXPECT_EQ(reply.code, c.code) << c.line;
            EXPECT_EQ(reply.value, c.value) << c.line;
            EXPECT_TRUE(reply.records.empty()) << c.line;
        }
    }
}

TEST(CommandReplyTest, CodesInWords) {
    EXPECT_STREQ(resultCodeText(0), "ok");
    EXPECT_STREQ(resultCodeText(12), "dependency missing");
    EXPECT_STREQ(resultCodeText(26), "bad signature");
    EXPECT_STREQ(resultCodeText(34), "not restartable");
    EXPECT_STREQ(resultCodeText(35), "unknown code");
    EXPECT_STREQ(resultCodeText(-1), "unknown code");
    // Codes 0 to 34 must each have a text; 35 and -1 above test both sides of that range.
    for (int code = 0; code <= 34; ++code)
        EXPECT_STRNE(resultCodeText(code), "unknown code") << code;
}

TEST(HostReportTest, JsonStringsAreValidWhateverTheBytes) {
    // `text` is a std::string with an explicit length where needed, so that the zero byte in
    // "zero\0one" does not cut it short. Valid UTF-8 passes unchanged, while the lone byte FF
    // becomes U+FFFD, written EF BF BD.
    static const struct {
        std::string text;
        const char* json;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\u000d\""},
        {std::string("zero\0one", 8), "\"zero\\u0000one\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"bad\xFFz", "\"bad\xEF\xBF\xBDz\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(jsonString(c.text), c.json) << c.text;
}

TEST(HostReportTest, TextBlocksAndJsonObjects) {
    HostOutcome failed;
    failed.host = "10.0.0.1";
    failed.port = 54253;
    failed.connected = true;
    failed.error = "login refused";
    // An error replaces the result: the text shows no code or table, and the JSON ends with the
    // error.
    EXPECT_EQ(formatText(failed), "10.0.0.1:54253: error: login refused\n");
    EXPECT_EQ(formatJson(failed),
              R"({"host": "10.0.0.1", "port": 54253, "connected": true, "logged_in": false, )"
              R"("error": "login refused"})");

    // The copy keeps host, port and connection state; clearing the error is what lets the
    // formatters show the reply.
    HostOutcome answered = failed;
    answered.loggedIn = true;
    answered.error.clear();
    answered.version = "1.1.1438.2";
    ASSERT_TRUE(parseCommandReply("12;12,base,2.0,,,0;0,app,1.0,C:\\a.pkg,The app,2048;", false,
                                  answered.reply));
    // Columns are as wide as their longest cell plus two spaces: "12 (dependency missing)" has 23
    // characters, so NAME starts after 25. Empty texts print as a dash here, but stay empty
    // strings in the JSON.
    EXPECT_EQ(formatText(answered),
              "10.0.0.1:54253 (server 1.1.1438.2): 12 (dependency missing)\n"
              "CODE                     NAME  VERSION  FILE      DESCRIPTION  SIZE\n"
              "12 (dependency missing)  base  2.0      -         -            0\n"
              "0 (ok)                   app   1.0      C:\\a.pkg  The app      2048\n");
    EXPECT_EQ(formatJson(answered),
              R"({"host": "10.0.0.1", "port": 54253, "connected": true, "logged_in": true, )"
              R"("version": "1.1.1438.2", "code": 12, "code_text": "dependency missing", )"
              R"("records": [{"code": 12, "code_text": "dependency missing", "name": "base", )"
              R"("version": "2.0", "file": "", "description": "", "size": 0}, {"code": 0, )"
              R"("code_text": "ok", "name": "app", "version": "1.0", "file": "C:\\a.pkg", )"
              R"("description": "The app", "size": 2048}]})");

    // The same reply object is read into again, after holding code 12 and two records. The
    // expected output has code 0 and the value, with no table or "records" key.
    answered.valueReply = true;
    ASSERT_TRUE(parseCommandReply("0 blue", true, answered.reply));
    EXPECT_EQ(formatText(answered), "10.0.0.1:54253 (server 1.1.1438.2): 0 (ok)\nvalue: blue\n");
    EXPECT_EQ(formatJson(answered),
              R"({"host": "10.0.0.1", "port": 54253, "connected": true, "logged_in": true, )"
              R"("version": "1.1.1438.2", "code": 0, "code_text": "ok", "value": "blue"})");
}

}  // namespace
