// What a logged-on account can make root do, tried as a hostile account would: each test
// plants what such an account could have written or linked, then lets root (the console)
// or the account's own connection act, and checks that a root-only victim is untouched
// and the planted state refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/paths.h"
#include "host/text_encoding.h"
#include "krtlib/transaction_journal.h"
#include "tests/krtservice/account_connection.h"
#include "tests/support/protocol_client.h"

namespace {

namespace fs = std::filesystem;
using test_support::readHostFile;
using test_support::writeHostFile;

class TrustBoundaryTest : public test_support::AccountConnectionTest {
  protected:
    void SetUp() override {
        AccountConnectionTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        home_ = "Users/" + account_->name();
        fs::create_directories(onDriveC(home_));
        giveToAccount(onDriveC(home_));
        // What the account must not reach: a root-only directory and its files.
        fs::create_directories(hostPath("secret"));
        fs::permissions(hostPath("secret"), fs::perms::owner_all);
        writeHostFile(hostPath("secret/precious"), "precious\n");
        writeHostFile(hostPath("secret/other"), "other\n");
        for (const char* file : {"secret/precious", "secret/other"})
            fs::permissions(hostPath(file), fs::perms::owner_read | fs::perms::owner_write);
    }

    void giveToAccount(const std::string& path) {
        ASSERT_EQ(::lchown(path.c_str(), account_->id("-u"), account_->id("-g")), 0) << path;
    }
    // A symbolic link that the account made.
    void plantLink(const std::string& target, const std::string& link) {
        fs::create_symlink(target, link);
        giveToAccount(link);
    }
    // The Windows form of a host path of the test.
    static std::u16string windows(const std::string& path) { return host::toWindowsPath(path); }
    std::string accountDirectory() const { return "C:\\Users\\" + account_->name(); }

    // The victim as it was made: both files, with their contents, and nothing else.
    void expectVictimUntouched() {
        EXPECT_EQ(readHostFile(hostPath("secret/precious")), "precious\n");
        EXPECT_EQ(readHostFile(hostPath("secret/other")), "other\n");
        EXPECT_EQ(std::distance(fs::directory_iterator(hostPath("secret")), {}), 2);
    }

    std::unique_ptr<test_support::ProtocolClient> logOn() {
        auto client = std::make_unique<test_support::ProtocolClient>(port_);
        client->exchangeKeys();
        EXPECT_EQ(client->ask(client->loginLine(account_->name(), account_->password())),
                  "OK Login successful\n");
        return client;
    }

    std::string log() { return readHostFile(onDriveC("WINDOWS/vxqkrt.log")); }

    void writeJournal(const std::vector<JournalRecord>& records) {
        std::string bytes;
        for (const JournalRecord& record : records)
            bytes += TransactionJournal::Encode(record);
        writeHostFile(journal(), bytes);
        fs::permissions(journal(), fs::perms::owner_read | fs::perms::owner_write);
    }
    std::string journal() { return onDriveC("WINDOWS/vxqkrt.jnl"); }

    static JournalRecord record(JournalRecord::Type type, std::u16string path) {
        JournalRecord made;
        made.type = type;
        made.path = std::move(path);
        return made;
    }

    std::string home_;  // the account's directory, below drive C:
};

TEST_F(TrustBoundaryTest, AJournalTheAccountWroteIsNeverPlayed) {
    // Played back, it would move the account's file over the victim and delete the other.
    const std::string backup = onDriveC(".vxqkrt-transfs-1-1");
    fs::create_directories(backup);
    writeHostFile(backup + "/1", "forged\n");
    giveToAccount(backup);
    giveToAccount(backup + "/1");
    JournalRecord replaced = record(JournalRecord::Path, windows(hostPath("secret/precious")));
    replaced.kind = JournalRecord::File;
    replaced.mode = 0100600;
    replaced.backup = u"C:\\.vxqkrt-transfs-1-1\\1";
    JournalRecord made = record(JournalRecord::Path, windows(hostPath("secret/other")));
    made.kind = JournalRecord::Missing;
    writeJournal({record(JournalRecord::Start, u""),
                  record(JournalRecord::BackupDir, u"C:\\.vxqkrt-transfs-1-1"), replaced, made});
    giveToAccount(journal());

    EXPECT_EQ(vxqkrtd({"query"}).err, "9\n");
    expectVictimUntouched();
    EXPECT_TRUE(fs::exists(journal()));
    EXPECT_NE(log().find("vxqkrt.jnl refused: it belongs to user"), std::string::npos) << log();
}

TEST_F(TrustBoundaryTest, ABackupDirectoryLinkedElsewhereIsNotEmptied) {
    // The journal is the service's own, but its backup directory was swapped for a link:
    // completing the transaction would delete everything the link leads to.
    plantLink(hostPath("secret"), onDriveC(".vxqkrt-transfs-1-2"));
    writeJournal({record(JournalRecord::Start, u"0123456789abcdef0123456789abcdef01234567"),
                  record(JournalRecord::BackupDir, u"C:\\.vxqkrt-transfs-1-2")});

    EXPECT_EQ(vxqkrtd({"query"}).err, "0\n");
    expectVictimUntouched();
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_NE(log().find("backup directory refused: C:\\.vxqkrt-transfs-1-2"), std::string::npos)
        << log();
}

TEST_F(TrustBoundaryTest, ScriptsOfTheAccountsCommandsRunWithItsIdsOnly) {
    const std::string root = accountDirectory() + "\\tool";
    const std::string file = package({"tool",
                                      "1.0",
                                      {{"bin/pre.sh", "#!/bin/sh\nexit 0\n"}},
                                      "<PreRemove>" + root + "\\bin\\pre.sh</PreRemove>",
                                      root});
    auto client = logOn();
    ASSERT_EQ(client->ask("install " + file), "0;0,tool,1.0," + file + ",tool package,0;\n");
    // The account edits the installed script of its own package.
    const std::string out = onDriveC(home_);
    writeHostFile(onDriveC(home_ + "/tool/bin/pre.sh"), "#!/bin/sh\nid -u > " + out + "/uid\ncat " +
                                                            hostPath("secret/precious") + " > " +
                                                            out + "/stolen 2>/dev/null\nexit 0\n");

    EXPECT_EQ(client->ask("remove tool"), "0;\n");
    EXPECT_EQ(readHostFile(out + "/uid"), std::to_string(account_->id("-u")) + "\n");
    EXPECT_EQ(readHostFile(out + "/stolen"), "");
    expectVictimUntouched();
}

TEST_F(TrustBoundaryTest, ALinkInPlaceOfTheLockFileIsRefusedAndNotFollowed) {
    plantLink(hostPath("secret/precious"), onDriveC("WINDOWS/vxqkrt._ck"));
    EXPECT_EQ(vxqkrtd({"query"}).err, "9\n");
    expectVictimUntouched();
    EXPECT_NE(log().find("vxqkrt._ck refused: it is a symbolic link"), std::string::npos) << log();
}

TEST_F(TrustBoundaryTest, ADatabaseSomebodyElseCouldWriteIsNotActedOn) {
    const std::string file = package({"app", "1.0", {{"bin/app.exe", "app\n"}}});
    ASSERT_EQ(install({file}), "0\n0,app,1.0," + file + ",0\n");
    const std::string database = onDriveC("WINDOWS/vxqkrt.db");
    // A File entry of the victim, as the account would add it: root's remove would
    // delete whatever the database lists.
    std::string text = readHostFile(database);
    const std::string listed = "C:\\Pkgs\\app\\bin\\app.exe";
    const size_t at = text.find(listed);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, listed.size(), host::wideToAnsi(windows(hostPath("secret/precious"))));
    writeHostFile(database, text);
    fs::permissions(database, fs::perms::owner_read | fs::perms::owner_write);

    static const struct {
        const char* how;
        bool toAccount;
        fs::perms mode;
    } cases[] = {
        {"owned by the account", true, fs::perms::owner_read | fs::perms::owner_write},
        {"writable by its group", false,
         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write},
        {"writable by others", false,
         fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(::chown(database.c_str(), c.toAccount ? account_->id("-u") : 0, 0), 0);
        fs::permissions(database, c.mode);
        EXPECT_EQ(vxqkrtd({"remove", "app"}).err.substr(0, 2), "9\n") << c.how;
        expectVictimUntouched();
        EXPECT_EQ(readHostFile(database), text) << c.how;
    }
    EXPECT_NE(log().find("vxqkrt.db refused"), std::string::npos) << log();
}

TEST_F(TrustBoundaryTest, RootFollowsNoLinkTheAccountPlantedInItsDirectory) {
    const std::string root = accountDirectory() + "\\tool";
    const std::string file =
        package({"tool", "1.0", {{"precious", "overwritten\n"}, {"new", "new\n"}}, "", root});
    // An install root that the account turned into a link to the victim.
    plantLink(hostPath("secret"), onDriveC(home_ + "/tool"));
    EXPECT_EQ(install({file}), "9\n9,tool,1.0," + root + ",0\n");
    expectVictimUntouched();
    EXPECT_EQ(vxqkrtd({"query"}).err, "0\n");

    // An installed package whose directory the account swaps for such a link.
    fs::remove(onDriveC(home_ + "/tool"));
    ASSERT_EQ(install({file}), "0\n0,tool,1.0," + file + ",0\n");
    fs::rename(onDriveC(home_ + "/tool"), onDriveC(home_ + "/moved"));
    plantLink(hostPath("secret"), onDriveC(home_ + "/tool"));
    EXPECT_EQ(vxqkrtd({"remove", "tool"}).err,
              "9\n9,tool,1.0," + root + "\\precious,0\n9,tool,1.0," + root + "\\new,0\n");
    EXPECT_EQ(vxqkrtd({"query"}).err, "0\n0,tool,1.0,,0\n");
    expectVictimUntouched();
}

TEST_F(TrustBoundaryTest, TheAccountsRegistryRightsAreTheFilesRights) {
    // Values expand in root's install roots and script lines: only who may write the file
    // may set them.
    ASSERT_EQ(vxqkrtd({"setreg", "Target", "C:\\Pkgs"}).err, "0\n");
    auto client = logOn();
    EXPECT_EQ(client->ask("setreg Target;" + hostPath("secret")), "9;\n");
    EXPECT_EQ(client->ask("getreg Target"), "9 \n");
    EXPECT_EQ(vxqkrtd({"getreg", "Target"}).err, "0 C:\\Pkgs\n");

    // The administrator grants the account's group the file.
    const std::string registry = onDriveC("WINDOWS/vxqkrtreg.ini");
    ASSERT_EQ(::chown(registry.c_str(), 0, account_->groupId()), 0);
    fs::permissions(registry, fs::perms::owner_read | fs::perms::owner_write |
                                  fs::perms::group_read | fs::perms::group_write);
    EXPECT_EQ(client->ask("setreg Target;C:\\Users"), "0;\n");
    EXPECT_EQ(client->ask("getreg Target"), "0 C:\\Users\n");
    EXPECT_EQ(vxqkrtd({"getreg", "Target"}).err, "0 C:\\Users\n");
    EXPECT_EQ(log().find("C:\\Users"), std::string::npos) << log();
}

}  // namespace
