// Test support: the package commands served over a real loopback connection to a
// throwaway local account, logged on through PAM, on a machine as the service's users
// find it: root's, open to be read and traversed, with a temporary directory everybody
// may use. Needs root: SetUp skips without it.
// Thread safety: for test bodies.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "common/command_server.h"
#include "common/login_session.h"
#include "krtservice/command_handlers.h"
#include "krtservice/service_options.h"
#include "tests/e2e/package_test_fixture.h"
#include "tests/support/started_network.h"
#include "tests/support/throwaway_account.h"

namespace test_support {

class AccountConnectionTest : public PackageTest {
  protected:
    void SetUp() override {
        if (!ThrowawayAccount::canCreate())
            GTEST_SKIP() << "needs root to make a local account";
        PackageTest::SetUp();
        account_ = std::make_unique<ThrowawayAccount>();
        ASSERT_TRUE(account_->ready());
        namespace fs = std::filesystem;
        const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;
        fs::create_directories(onDriveC("WINDOWS"));
        fs::permissions(root_, readable);
        fs::permissions(fs::path(keyFile(".pub")).parent_path(), readable);
        for (const char* directory : {"drive_c", "drive_c/WINDOWS"})
            fs::permissions(hostPath(directory), readable);
        fs::permissions(hostPath("tmp"), fs::perms::all | fs::perms::sticky_bit);
        server_ = std::make_unique<CommandServer>(kVersionRecord, 15000, LogonCallback);
        ASSERT_EQ(registerPackageCommands(*server_), 0);
        port_ = server_->Start(0);
        ASSERT_GT(port_, 0);
    }
    void TearDown() override {
        server_.reset();
        PackageTest::TearDown();
    }

    StartedNetwork network_;
    std::unique_ptr<ThrowawayAccount> account_;
    std::unique_ptr<CommandServer> server_;
    int port_ = 0;
};

}  // namespace test_support
