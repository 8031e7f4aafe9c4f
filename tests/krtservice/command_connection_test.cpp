// The package commands served over a real loopback connection of the command server:
// the same handlers as the console, with bare "%d;" reply lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "common/command_server.h"
#include "krtservice/command_handlers.h"
#include "krtservice/service_options.h"
#include "tests/e2e/package_test_fixture.h"
#include "tests/krtservice/account_connection.h"
#include "tests/support/http_server.h"
#include "tests/support/protocol_client.h"
#include "tests/support/started_network.h"
#include "tests/support/test_root.h"
#include "tests/support/throwaway_account.h"

namespace {

// An installed package as the database holds it.
std::string header(const std::string& name, const std::string& version) {
    // Each value sits on its own indented line between its tags. The description is built from the
    // name, so "zeta" is stored with "The zeta package", the text the query replies below expect.
    // No source is written, which is why the fourth item of those replies is empty.
    return "\t<KRTHeader>\n\t\t<Name>\n\t\t\t" + name + "\n\t\t</Name>\n\t\t<Version>\n\t\t\t" +
           version + "\n\t\t</Version>\n\t\t<Description>\n\t\t\tThe " + name +
           " package\n\t\t</Description>\n\t</KRTHeader>\n";
}

// Serves the package commands to clients on port_, with a database of two packages that is written
// before the server starts.
class CommandConnectionTest : public test_support::MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        std::filesystem::create_directories(onDriveC("WINDOWS"));
        // zeta is stored ahead of alpha on purpose: a reply that sorted by name would swap them,
        // so the expected query lines also pin the stored order.
        test_support::writeHostFile(onDriveC("WINDOWS/vxqkrt.db"),
                                    "<KRTHeaderSet>\n" + header("zeta", "2.0") +
                                        header("alpha", "1.5") + "</KRTHeaderSet>\n");
        server_ = std::make_unique<CommandServer>(kVersionRecord, 15000, test_support::testLogin);
        ASSERT_EQ(registerPackageCommands(*server_), 0);
        // Start returns the port it listens on, and the clients must connect to that value, not to
        // the 0 passed in.
        port_ = server_->Start(0);
        ASSERT_GT(port_, 0);
    }
    void TearDown() override {
        // The server has to go before the base class takes down the machine whose files its
        // handlers use.
        server_.reset();
        MachineTest::TearDown();
    }

    // Declared ahead of server_, so it is constructed first and destroyed last; the server never
    // outlives the network it needs.
    test_support::StartedNetwork network_;
    std::unique_ptr<CommandServer> server_;
    int port_ = 0;
};

TEST_F(CommandConnectionTest, PackageCommandsAnswerWithBareReplyLines) {
    test_support::ProtocolClient client(port_);
    // A command sent before the login is refused, and the same connection can still log in
    // afterwards.
    EXPECT_EQ(client.ask("query"), "ERROR Not authenticated\n");
    client.logIn();
    // The rows run in order on one connection and share its registry state, so each setreg must
    // stay above the getreg that reads it. The two bytes C3 A9 come back as "%C3%A9". A name set
    // without a value reads back as "0 " with nothing after it, while getreg without a name gives
    // "2 ".
    static const struct {
        const char* line;
        const char* reply;
    } cases[] = {
        {"version", "OK 1.1.1438.2\n"},
        {"query", "0;0,zeta,2.0,,The zeta package,0;0,alpha,1.5,,The alpha package,0;\n"},
        {"QUERY alpha", "0;0,alpha,1.5,,The alpha package,0;\n"},
        {"query   ", "0;0,zeta,2.0,,The zeta package,0;0,alpha,1.5,,The alpha package,0;\n"},
        {"query missing", "7;7,missing,,,,0;\n"},
        {"smartremove", "2;\n"},
        {"install a.pkg", "26;26,,,a.pkg,,0;\n"},
        {"installx a.pkg", "0;\n"},
        {"setreg colour;caf\xC3\xA9", "0;\n"},
        {"getreg colour", "0 caf%C3%A9\n"},
        {"getreg", "2 \n"},
        {"setreg empty", "0;\n"},
        {"getreg empty", "0 \n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(client.ask(c.line), c.reply) << c.line;
    }
    EXPECT_EQ(client.ask("quit"), "OK Exiting\n");
}

// A URL installed over the connection of a real local account, logged on through PAM; the
// account installs into a directory of its own.
class UrlInstallAsUserTest : public test_support::AccountConnectionTest {
  protected:
    void SetUp() override {
        AccountConnectionTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        std::filesystem::create_directories(onDriveC("Pkgs"));
        ASSERT_EQ(::chown(onDriveC("Pkgs").c_str(), account_->id("-u"), account_->id("-g")), 0);
    }
};

TEST_F(UrlInstallAsUserTest, InstallsWithTheUsersRightsAndLeavesNoTemporaryFile) {
    const std::string bytes = test_support::readHostFile(
        package({"app", "1.0", {{"bin/app.exe", "app\n"}}, "", "C:\\Pkgs\\app"}));
    test_support::HttpServer web([&](const std::string&) {
        return test_support::HttpAnswer{test_support::okAnswer(bytes)};
    });

    test_support::ProtocolClient client(port_);
    client.exchangeKeys();
    ASSERT_EQ(client.ask(client.loginLine(account_->name(), account_->password())),
              "OK Login successful\n");
    const std::string reply = client.ask("install " + web.url("/app.pkg"));
    EXPECT_EQ(reply, "0;0,app,1.0," + web.url("/app.pkg") + ",app package," +
                         std::to_string(bytes.size()) + ";\n");
    EXPECT_EQ(web.requests().size(), 1u);
    // A line break in the URL (percent-encoded on the wire) starts no header line of its
    // own: the URL is refused before anything is sent.
    EXPECT_EQ(client.ask("install " + web.url("/app.pkg HTTP/1.0\r\nX-Injected: 1\r\n")), "7;\n");
    EXPECT_EQ(web.requests().size(), 1u);

    struct stat status {};
    ASSERT_EQ(::stat(onDriveC("Pkgs/app/bin/app.exe").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, account_->id("-u"));
    // The downloads' directory is the service's, and nobody else may list or fill it.
    const std::string downloads = hostPath("tmp/vxqkrtd-downloads");
    ASSERT_EQ(::lstat(downloads.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_mode & 07777, 0711u);
    EXPECT_TRUE(std::filesystem::is_empty(downloads));
}

}  // namespace

namespace {

TEST_F(UrlInstallAsUserTest, ADirectoryTheUserMayNotWriteStaysUntouchedWhileRootsConsoleCan) {
    const std::string file = package({"locked", "1.0", {{"f.txt", "x\n"}}, "", "C:\\Locked"});
    std::filesystem::create_directories(onDriveC("Locked"));
    // Only the owner, root here, may enter or write. The parent drive_c is open to everyone, so
    // this mode alone makes the difference.
    std::filesystem::permissions(onDriveC("Locked"), std::filesystem::perms::owner_all);

    test_support::ProtocolClient client(port_);
    client.exchangeKeys();
    ASSERT_EQ(client.ask(client.loginLine(account_->name(), account_->password())),
              "OK Login successful\n");
    const std::string reply = client.ask("install " + file);
    // Compares the status and its semicolon: "26;..." passes and "0;..." fails, whatever the
    // failure code is.
    EXPECT_NE(reply.substr(0, 2), "0;") << reply;
    EXPECT_TRUE(std::filesystem::is_empty(onDriveC("Locked")));
    // The failed install must leave no package record behind either.
    EXPECT_EQ(client.ask("query"), "0;\n");

    // The same package now installs from the test's own root process, which shows that the refusal
    // came from the account's rights and not from the file.
    const ProgramRun console = vxqkrtd({"install", file});
    EXPECT_EQ(console.err, "0\n0,locked,1.0," + file + ",0\n");
    EXPECT_EQ(test_support::readHostFile(onDriveC("Locked/f.txt")), "x\n");
}

}  // namespace
