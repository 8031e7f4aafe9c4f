/*
 * Speaks the protocol as strict pairs of one line sent and one reply received, so that a reply
 * belongs to the line just before it. open() runs the steps in the order the secret demands:
 * exchangeKeys() produces it, logIn() enciphers the password with it, and it is wiped before
 * readVersion() asks for the version. A step that fails after connecting closes the socket. The
 * time limit set in open() also governs later calls of command().
 */
#include "common/command_client.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "common/line_transport.h"
#include "common/sockets.h"
#include "common/text_utils.h"

namespace {

const char kFieldSeparator[] = "!#PaRaM#!";
// The server receives a line into this many bytes; a longer one reaches it in pieces.
constexpr size_t kServerLineSize = 4096;
constexpr size_t kKeyReplySize = 4096;
constexpr size_t kVersionReplySize = 256;
// A reply line longer than this is not a reply of the server.
constexpr size_t kReplyLimit = 64 * 1024 * 1024;

// The bytes are cleansed before clear(), which only sets the length to 0 and would leave the text
// in memory.
void wipe(std::string& text) {
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

void wipe(NarrowString& text) {
    if (text.textOrNull() != nullptr)
        OPENSSL_cleanse(text.textOrNull(), static_cast<size_t>(text.length()));
    text.clear();
}

// A zero-terminated field of LoginFields, which may fill all of its 256 bytes.
std::string_view field(const char (&text)[256]) {
    // strnlen() stops after 256 bytes, so a field that is full and has no terminator is not read
    // past its end.
    return std::string_view(text, strnlen(text, sizeof text));
}

bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

CommandClient::CommandClient() {
    // The built-in group always reads.
    (void)agreement_.fromText(kKeyAgreementGroup);
}

CommandClient::~CommandClient() {
    close();
}

int CommandClient::open(const char* host, uint16_t port, const LoginFields& login,
                        VersionRecord& version, int limitTenths) {
    close();
    socket_.reset(connectTo(host, port));
    if (!socket_.valid())
        return kNoConnection;
    // Widened before the multiplication so that a large limit cannot overflow: 50 tenths become
    // 5000 ms. A negative limit stays negative and so still means no limit.
    limitMilliseconds_ = static_cast<int64_t>(limitTenths) * 100;
    NarrowString secret;
    if (!exchangeKeys(secret)) {
        close();
        return kKeyFailed;
    }
    // The result is kept in a variable so that the secret is wiped whether or not the login was
    // accepted.
    const bool loggedIn = logIn(login, secret);
    wipe(secret);
    if (!loggedIn) {
        close();
        return kLoginRefused;
    }
    if (!readVersion(version)) {
        close();
        return kNoVersion;
    }
    return kOpened;
}

int CommandClient::command(const char* line, std::string& reply) {
    reply.clear();
    if (!isOpen() || line == nullptr)
        return kExchangeFailed;
    try {
        // The encoded form is measured because encoding can lengthen a line. With the extra byte,
        // 4094 encoded characters are the most that pass.
        if (percentEncode(line).size() + 1 >= kServerLineSize)
            return kLineTooLong;
    } catch (const std::bad_alloc&) {
        return kExchangeFailed;
    }
    // The count sendLine() returns is compared with the length of the text before encoding, here
    // and in the other steps.
    if (sendLine(socket_.get(), line) != static_cast<int>(std::strlen(line)) ||
        receiveWholeLine(socket_.get(), reply, limitMilliseconds_, kReplyLimit) != 1) {
        close();
        return kExchangeFailed;
    }
    return kReplied;
}

void CommandClient::close() {
    if (!isOpen())
        return;
    // The server ends the connection at once instead of polling a closed one.
    (void)sendLine(socket_.get(), "quit");
    socket_.reset();
}

bool CommandClient::exchangeKeys(NarrowString& secret) {
    // Must come before makeShared(), which combines the server's number with the private value
    // behind this public one.
    const NarrowString own = agreement_.makePublic();
    bool agreed = false;
    try {
        // The line feed of the text travels encoded; the server's number ends there.
        const std::string line = "key " + std::string(own.view()) + "\n";
        char reply[kKeyReplySize];
        // The tests run in order, so nothing is awaited unless the line went out whole. In "OK
        // 1a2b" the number starts at the fourth character; a bare "OK" passes an empty text
        // instead of reading beyond the terminator.
        agreed = sendLine(socket_.get(), line.c_str()) == static_cast<int>(line.size()) &&
                 receiveLine(socket_.get(), reply, sizeof reply, limitMilliseconds_) > 0 &&
                 startsWith(reply, "OK") &&
                 agreement_.makeShared(reply[2] != '\0' ? reply + 3 : "", secret) == 1;
    } catch (const std::bad_alloc&) {
        agreed = false;
    }
    // Runs on success and failure alike, so the private value serves a single exchange.
    agreement_.wipe();
    return agreed;
}

bool CommandClient::logIn(const LoginFields& login, const NarrowString& secret) {
    // Declared outside the try block so that the wipes below also reach them when an allocation
    // fails halfway.
    std::string password;
    std::string encoded;
    std::string line;
    bool sent = false;
    try {
        password = field(login.password);
        PasswordCipher cipher(secret.text(), static_cast<size_t>(secret.length()));
        // Works in place: from here on password holds the enciphered bytes, with its length
        // unchanged.
        cipher.apply(password.data(), password.size());
        // Encoded once here, so that no separator or line end can appear in the field.
        encoded = percentEncode(password);
        // Keeps the appends from reallocating, which would leave unwiped copies in freed memory.
        // 1024 is enough for the rest: 6 for the command word, three fields of up to 256, four
        // separators of 9 and a length of up to 3 digits make 813.
        line.reserve(1024 + encoded.size());
        line += "login ";
        line += field(login.user);
        line += kFieldSeparator;
        line += encoded;
        line += kFieldSeparator;
        line += field(login.domain);
        line += kFieldSeparator;
        line += field(login.spare);
        line += kFieldSeparator;
        // The number of enciphered bytes before percent-encoding, not the length of the encoded
        // field.
        line += std::to_string(password.size());
        sent = sendLine(socket_.get(), line.c_str()) == static_cast<int>(line.size());
    } catch (const std::bad_alloc&) {
        sent = false;
    }
    // Wiped before the reply is awaited, so nothing lingers during a long wait.
    wipe(password);
    wipe(encoded);
    wipe(line);
    char reply[kKeyReplySize];
    return sent && receiveLine(socket_.get(), reply, sizeof reply, limitMilliseconds_) > 0 &&
           startsWith(reply, "OK");
}

bool CommandClient::readVersion(VersionRecord& version) {
    char reply[kVersionReplySize];
    if (sendLine(socket_.get(), "VERSION") != 7 ||
        receiveLine(socket_.get(), reply, sizeof reply, limitMilliseconds_) <= 0 ||
        startsWith(reply, "ERROR"))
        return false;
    const char* ok = std::strstr(reply, "OK");
    if (ok == nullptr)
        return false;
    // "OK 1.1.1438.2": four numbers separated by "."; more parts are let be.
    std::string_view rest(ok + 2);
    // For " 1.1.1438.2" each turn takes the text up to the next dot, and strtol() skips the space
    // in front. "1.2.3" fails on the third turn, where no dot is left though a fourth part is
    // still due.
    int32_t parts[4] = {};
    for (int i = 0; i < 4; ++i) {
        const size_t dot = rest.find('.');
        if (dot == std::string_view::npos && i < 3)
            return false;
        parts[i] = static_cast<int32_t>(
            std::strtol(std::string(rest.substr(0, dot)).c_str(), nullptr, 10));
        rest.remove_prefix(dot == std::string_view::npos ? rest.size() : dot + 1);
    }
    // Assigned only once all four parts are read, so a failure leaves the caller's record as it
    // was.
    version = VersionRecord{20, parts[0], parts[1], parts[2], parts[3]};
    return true;
}
