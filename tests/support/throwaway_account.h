// Test support: a local account made for one test, with a random name and password and
// a supplementary group of its own, deleted with its home when the object goes, also
// when the test fails or crashes. Needs root; tests check canCreate() and skip without
// it.
// Thread safety: for test bodies.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

#include "tests/support/shell.h"

namespace test_support {

class ThrowawayAccount {
  public:
    static bool canCreate() { return ::geteuid() == 0; }

    ThrowawayAccount() : name_("vxqt" + randomHex(8)), group_(name_ + "g") {
        // A shell that deletes the account once this end of its input closes: at the
        // destructor, or when the test process dies without running it.
        const std::string cleanup =
            "(read line; userdel -r " + name_ + "; groupdel " + group_ + ") >/dev/null 2>&1";
        cleaner_ = ::popen(cleanup.c_str(), "we");
        int status = 0;
        (void)shell("groupadd " + group_ + " 2>&1", status);
        groupMade_ = status == 0;
        (void)shell("useradd -m -s /bin/sh -G " + group_ + " " + name_ + " 2>&1", status);
        userMade_ = status == 0;
        setPassword(randomHex(16));
        EXPECT_TRUE(cleaner_ != nullptr && ready()) << name_;
    }
    ~ThrowawayAccount() {
        if (cleaner_ != nullptr) {
            ::pclose(cleaner_);
        }
    }
    ThrowawayAccount(const ThrowawayAccount&) = delete;
    ThrowawayAccount& operator=(const ThrowawayAccount&) = delete;

    // True when the account and its group exist.
    bool ready() const { return userMade_ && groupMade_; }
    const std::string& name() const { return name_; }
    const std::string& password() const { return password_; }
    // The supplementary group the account is a member of.
    const std::string& group() const { return group_; }

    // An empty `password` removes the account's password altogether.
    void setPassword(const std::string& password) {
        password_ = password;
        if (password.empty()) {
            (void)shell("passwd -d " + name_ + " 2>&1");
        } else {
            (void)shell("echo '" + name_ + ":" + password + "' | chpasswd 2>&1");
        }
    }

    // The numeric id that `id` prints with `option` (-u, -g).
    unsigned id(const char* option) const {
        return static_cast<unsigned>(std::stoul(shell(std::string("id ") + option + " " + name_)));
    }
    unsigned groupId() const {
        return static_cast<unsigned>(
            std::stoul(shell("getent group " + group_ + " | cut -d: -f3")));
    }

  private:
    static std::string randomHex(int digits) {
        std::random_device device;
        static const char kDigits[] = "0123456789abcdef";
        std::string text;
        for (int i = 0; i < digits; ++i) {
            text += kDigits[device() % 16];
        }
        return text;
    }

    std::string name_;
    std::string group_;
    std::string password_;
    std::FILE* cleaner_ = nullptr;
    bool userMade_ = false;
    bool groupMade_ = false;
};

}  // namespace test_support
