// LoginSession: the key agreement and the login of one client connection of the command
// server, and the impersonation that a successful login starts.
//
// Key line ("key <hex>"): the session draws a fresh private exponent, answers its own
// public value and, when the peer's value is usable, keeps the shared secret. Login line
// ("login " + user, percent-encoded enciphered password, domain, spare and the password
// length, joined by "!#PaRaM#!"): the password is deciphered with a PasswordCipher keyed
// by the shared secret and the fields go to the login callback, which logs the account
// on and impersonates it on the calling thread.
//
// The secrets belong to the connection: a new session has none, and a login line on a
// session that has not completed a key exchange of its own fails, so a recorded login
// line cannot log on again on another connection and no password travels under a key
// everybody knows. The secret and the private exponent are wiped when the session ends.
// Nothing here logs a password, a secret or a login line.
//
// Thread safety: a session belongs to the thread that serves its connection.
#pragma once

#include <string>

#include "common/key_agreement.h"
#include "common/narrow_string.h"
#include "common/object.h"

// The fields of a login line as the callback gets them: zero-terminated 8-bit texts of
// at most 255 bytes each.
struct LoginFields {
    char user[256] = {};
    char password[256] = {};  // deciphered; may hold zero bytes before its end
    char domain[256] = {};
    char spare[256] = {};
};

// Logs the account of `fields` on and impersonates it on the calling thread. 1 logged on
// and impersonating; 0 refused. `target` is the connection the login came from.
using LoginCallback = int (*)(int target, const LoginFields& fields);

// The system's login callback: checks user and password with the operating system
// (host/account.h), once more without the domain when a logon with one failed (unless
// the process may not log others on), and impersonates the account on the calling
// thread. 1 exactly when the impersonation succeeded.
int LogonCallback(int target, const LoginFields& fields);

class LoginSession : public Object {
  public:
    explicit LoginSession(LoginCallback callback);
    // Ends the impersonation, if any (revertLogin), and wipes the secrets.
    ~LoginSession() override;
    LoginSession(const LoginSession&) = delete;
    LoginSession& operator=(const LoginSession&) = delete;

    // Handles a key line (the whole line as received, "key" included). Answers the text
    // the server replies with "OK ": its fresh public value in lower-case hexadecimal.
    // A peer value that is empty, not hexadecimal or zero leaves the shared secret as it
    // was.
    [[nodiscard]] std::string keyLine(const char* line);

    // Handles a login line (the whole line as received). True when the callback logged
    // the account on (the session is then logged in); false for a session without a
    // shared secret of its own or already logged in, a line that is not five fields, a
    // length outside 0..255, or a refused logon.
    [[nodiscard]] bool loginLine(int target, const char* line);

    [[nodiscard]] bool loggedIn() const { return loggedIn_; }

    // Ends the impersonation of a successful login (the thread reverts to its own
    // identity). Nothing when not logged in.
    void revertLogin();

  private:
    LoginCallback callback_;
    KeyAgreement agreement_;
    NarrowString sharedSecret_;  // empty until a key exchange of this session succeeds
    bool loggedIn_ = false;
};
