#include "common/login_session.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "common/text_utils.h"
#include "host/account.h"

namespace {

const std::string_view kFieldSeparator = "!#PaRaM#!";
constexpr int kFieldCount = 5;
constexpr size_t kFieldLimit = 255;

void wipeText(NarrowString& text) {
    if (text.textOrNull() != nullptr) {
        OPENSSL_cleanse(text.textOrNull(), static_cast<size_t>(text.length()));
    }
    text.clear();
}

// Splits `text` at every separator, empty fields included. False when the count is not
// exactly kFieldCount.
bool splitFields(std::string_view text, std::string_view (&fields)[kFieldCount]) {
    for (int i = 0; i < kFieldCount; ++i) {
        const size_t end = text.find(kFieldSeparator);
        if ((end == std::string_view::npos) != (i == kFieldCount - 1)) {
            return false;
        }
        fields[i] = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size()
                                                         : end + kFieldSeparator.size());
    }
    return true;
}

void copyField(std::string_view field, char (&target)[256]) {
    const size_t length = field.size() < kFieldLimit ? field.size() : kFieldLimit;
    std::memcpy(target, field.data(), length);
    target[length] = '\0';
}

// The decimal value of the length field, or -1 when it is outside 0..255.
int passwordLength(std::string_view field) {
    char digits[16] = {};
    std::memcpy(digits, field.data(), field.size() < 15 ? field.size() : 15);
    const long value = std::strtol(digits, nullptr, 10);
    return value < 0 || value > static_cast<long>(kFieldLimit) ? -1 : static_cast<int>(value);
}

}  // namespace

int LogonCallback(int /*target*/, const LoginFields& fields) {
    host::Account account;
    // The password ends at its first zero byte.
    const void* end = std::memchr(fields.password, '\0', sizeof fields.password);
    std::string password(fields.password, end != nullptr ? static_cast<const char*>(end)
                                                         : std::end(fields.password));
    int result = host::logonUser(fields.user, fields.domain, password, account);
    // The domain means nothing to this host; a retry without it is only worth a second
    // check when there was one.
    if (result != 0 && result != host::kPrivilegeNotHeld && fields.domain[0] != '\0') {
        result = host::logonUser(fields.user, "", password, account);
    }
    OPENSSL_cleanse(password.data(), password.size());
    if (result != 0) {
        return 0;
    }
    return host::impersonate(account) == 0 ? 1 : 0;
}

LoginSession::LoginSession(LoginCallback callback) : callback_(callback) {
    // The built-in group always reads.
    (void)agreement_.fromText(kKeyAgreementGroup);
}

LoginSession::~LoginSession() {
    revertLogin();
    wipeText(sharedSecret_);
}

std::string LoginSession::keyLine(const char* line) {
    const NarrowString own = agreement_.makePublic();
    const char* peer = std::strlen(line) > 4 ? line + 4 : "";
    NarrowString shared;
    if (agreement_.makeShared(peer, shared) == 1) {
        wipeText(sharedSecret_);
        sharedSecret_ = std::move(shared);
    }
    // The exponent has done its work; a later key line draws a new one.
    agreement_.wipe();
    return std::string(own.view());
}

bool LoginSession::loginLine(int target, const char* line) {
    if (loggedIn_ || sharedSecret_.empty()) {
        return false;
    }
    const size_t lineLength = std::strlen(line);
    std::string_view fields[kFieldCount];
    if (!splitFields(skipBlanks(line + (lineLength < 5 ? lineLength : 5)), fields)) {
        return false;
    }
    const int length = passwordLength(fields[4]);
    if (length < 0) {
        return false;
    }
    LoginFields login;
    copyField(fields[0], login.user);
    copyField(fields[1], login.password);
    copyField(fields[2], login.domain);
    copyField(fields[3], login.spare);
    // Decoding shrinks the text in place: clear what is left of the encoded form.
    const size_t decoded = percentDecode(login.password);
    std::memset(login.password + decoded, 0, sizeof login.password - decoded);
    PasswordCipher cipher(sharedSecret_.text(), static_cast<size_t>(sharedSecret_.length()));
    cipher.apply(login.password, static_cast<size_t>(length));
    loggedIn_ = callback_ != nullptr && callback_(target, login) != 0;
    OPENSSL_cleanse(login.password, sizeof login.password);
    return loggedIn_;
}

void LoginSession::revertLogin() {
    if (!loggedIn_) {
        return;
    }
    // Taking back the process's own rights is not refused to the process itself.
    (void)host::revertToSelf();
    loggedIn_ = false;
}
