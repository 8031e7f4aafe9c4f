// vxqcli: runs one package command on the package service of one or more hosts over the
// command protocol, and prints the replies as tables or JSON.
#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/command_client.h"
#include "common/lower_case.h"
#include "common/network_layer.h"
#include "host/account.h"
#include "host/system.h"
#include "host/terminal.h"
#include "tools/discovery.h"
#include "tools/host_report.h"
#include "tools/tool_files.h"

namespace {

// run passes these back unchanged as the process status. usageError and failure return theirs, so
// a caller can report and leave in one statement.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr char kDefaultHost[] = "127.0.0.1";
constexpr uint16_t kDefaultPort = 54253;
constexpr int kDefaultTimeoutSeconds = 300;
// A login field holds 255 bytes.
constexpr size_t kFieldLimit = 255;

const char* const kCommands[] = {"install", "remove",    "smartremove", "query",   "verify",
                                 "setreg",  "getreg",    "addfeed",     "delfeed", "feeds",
                                 "refresh", "available", "get",         "upgrade", "history"};

// runDiscover uses this instead of the 300 seconds meant for a command's reply, because every
// discovery waits for datagrams from an unknown number of services.
constexpr int kDefaultDiscoverySeconds = 3;

// The delimiter USAGE is needed: the text holds a closing parenthesis directly followed by a
// quote, as in "0 (ok)", which would end a plain raw string there.
constexpr char kUsage[] = R"USAGE(Usage: vxqcli [OPTIONS] COMMAND [ARGS...]
       vxqcli discover [--timeout SECONDS] [--json] [ADDRESS[:PORT]...]

Runs one package command on the package service of one or more hosts: connects, agrees
a key, logs on (the password travels enciphered with that key), asks for the server's
version, sends the command and prints the reply.

Commands (ARGS are joined with ";", as the console does: "install a.pkg;b.pkg"):
  install FILE|URL...   install package files or bundles: paths on the host, or http://
                        URLs the host downloads
  remove NAME...        remove exactly the named packages
  smartremove NAME      remove a package and what only it needed
  query [NAME]          list the installed packages, or one
  verify [NAME]         check the installed files against their sums
  setreg NAME [VALUE]   set a value of the private registry
  getreg NAME           read a value of the private registry
  addfeed NAME URL      add a feed: the http:// or https:// URL of its directory ("/" at
                        the end), which holds its signed index vxqfeed.xml
  delfeed NAME          remove a feed
  feeds                 list the feeds and the index version last accepted from each
  refresh [NAME]        fetch and check the feeds' indexes
  available [NAME]      the packages the feeds offer, newest first, with what is installed
  get NAME[@FEED]...    install by name from the feeds, with the dependencies needed
  upgrade [NAME...]     every installed package, or the named ones, to the newest
                        version the feeds offer
  history [N]           the last N entries of the history of package changes, newest
                        first (all without N): who changed what, when, with which command

Options:
  -H, --host HOST[:PORT]  a host to run the command on (default 127.0.0.1, port 54253);
                          give it more than once to run the command on all of them at
                          once
  --hosts-file FILE       read more hosts from FILE ("-": standard input), one per
                          line: the first word of each line is HOST or HOST:PORT, so
                          the output of discover can be given as it is
  -u, --user USER         the account to log on with (default: your login name)
  --password-file FILE    read the password from the first line of FILE
  --json                  print JSON instead of tables
  --timeout SECONDS       how long to wait for each reply (default 300)
  -h, --help              print this help

The password is read from --password-file, else from the environment variable
VXQCLI_PASSWORD, else asked for on the terminal without echo. It is never taken from
the command line. The same account and password are used on every host.

Output: for each host, in the order given, a line with the host, the server's version
and the reply's result code in numbers and words ("0 (ok)", "26 (bad signature)"),
then a table of the reply's records (code, name, version, file, description, size), or
for getreg the value. A host that cannot be reached, refuses the login or does not
answer gets a line "HOST:PORT: error: ..." instead.

With --json: a JSON array with one object per host, in the order given:
  {"host", "port", "connected", "logged_in", "version",
   "code", "code_text", "records": [{"code", "code_text", "name", "version", "file",
   "description", "size"}]}
getreg gives "value" instead of "records"; a host that failed gives "error" instead of
the code and what follows it.

Exit status: 0 when every host answered with code 0; 1 when a host failed or answered
with another code; 2 for a usage error.

discover sends the version request datagram to each ADDRESS (default port 54253), or,
when none is given, to the broadcast address of each local IPv4 network, and lists the
services that answer within the time-out (default 3 seconds), one per line:
HOST:PORT, address, display name and version, separated by tabs (with --json: an array
of {"host", "address", "port", "display_name", "version"}). Exit status 0 when one or
more answered, 1 when none did.
)USAGE";

// One host to talk to. parseTarget fills it from the command line and from hosts files alike, so
// both take the same syntax.
struct Target {
    std::string host;
    uint16_t port = kDefaultPort;
};

struct Options {
    // Hosts from -H in the order given, then those of the hosts file; the report keeps this order.
    std::vector<Target> targets;
    // Empty means not given; run then puts the login name here before the password prompt shows
    // it.
    std::string user;
    // Optional, so that "not given" differs from a given but empty path.
    std::optional<std::string> passwordFile;
    std::optional<std::string> hostsFile;
    bool json = false;
    // Whole seconds. runOnHost multiplies by 10 and runDiscover by 1000, so the limit of 86400 set
    // in parseOptions also keeps both products within an int.
    int timeoutSeconds = kDefaultTimeoutSeconds;
    std::vector<std::string> words;  // the command and its arguments
};

int usageError(const std::string& message) {
    std::fprintf(stderr, "vxqcli: %s\nTry 'vxqcli --help'.\n", message.c_str());
    return kExitUsage;
}

int failure(const std::string& message) {
    std::fprintf(stderr, "vxqcli: %s\n", message.c_str());
    return kExitFailure;
}

// OPENSSL_cleanse is used because a plain memset before the text goes out of use may be optimised
// away. It must run before clear, which sets the size to zero and would leave nothing to
// overwrite.
void wipe(std::string& text) {
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// A decimal number in `low`..`high`, the whole text.
bool readNumber(const std::string& text, long low, long high, long& value) {
    // At most nine digits, so the value is 999999999 or less and strtol cannot overflow even a
    // 32-bit long. Signs and spaces are refused here too, although strtol would accept them.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::strtol(text.c_str(), nullptr, 10);
    // `value` has been set even when the range test fails, so callers must go by the result.
    return value >= low && value <= high;
}

// "HOST" or "HOST:PORT".
bool parseTarget(const std::string& text, Target& target) {
    // The last colon splits the text: "web:8080" gives the host "web" and port 8080. Without a
    // colon the position is npos, substr takes the whole text as the host, and the default port
    // stays.
    const size_t colon = text.rfind(':');
    target.host = text.substr(0, colon);
    long port = kDefaultPort;
    // A colon must be followed by a port: "web:" fails because readNumber refuses an empty text,
    // and "web:0" because the range starts at 1.
    if (colon != std::string::npos && !readNumber(text.substr(colon + 1), 1, 65535, port))
        return false;
    // The value is 1 to 65535 here, or the default, so the cast loses nothing.
    target.port = static_cast<uint16_t>(port);
    // Refuses an empty text and one such as ":8080". The target may be partly filled on failure,
    // so callers drop it.
    return !target.host.empty();
}

// Reads the options wherever they stand; "--" ends them. False with a message in `error`.
bool parseOptions(const std::vector<std::string>& arguments, Options& options, std::string& error) {
    bool optionsEnded = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        // A lone "-" is shorter than two characters and so counts as a word, not an option.
        if (optionsEnded || word.size() < 2 || word[0] != '-') {
            options.words.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        if (word == "--json") {
            options.json = true;
            continue;
        }
        // rfind with position 0 is a prefix test, so "--password=x" is caught here as well as
        // "--password". The message leaves the word out, so that a password typed this way is not
        // printed back.
        if (word == "-p" || (word.rfind("--password", 0) == 0 && word != "--password-file")) {
            error =
                "a password is never taken from the command line; use --password-file or "
                "VXQCLI_PASSWORD, or type it when asked";
            return false;
        }
        // Values are taken only from the next word; a form such as "--host=web" matches none of
        // these and is reported as unknown.
        const bool valued = word == "-H" || word == "--host" || word == "-u" || word == "--user" ||
                            word == "--password-file" || word == "--hosts-file" ||
                            word == "--timeout";
        if (!valued) {
            error = "unknown option '" + word + "'";
            return false;
        }
        // Checked before the index moves on, since the next access would otherwise run past the
        // end.
        if (i + 1 == arguments.size()) {
            error = "option '" + word + "' needs a value";
            return false;
        }
        // Steps over the value so that the loop does not see it again. The value is taken whatever
        // it looks like: "-u --json" makes "--json" the user name.
        const std::string& value = arguments[++i];
        long seconds = 0;
        Target target;
        if (word == "-H" || word == "--host") {
            if (!parseTarget(value, target)) {
                error = "'" + value + "' is not HOST or HOST:PORT with a port of 1 to 65535";
                return false;
            }
            options.targets.push_back(target);
        } else if (word == "-u" || word == "--user") {
            options.user = value;
        } else if (word == "--password-file") {
            options.passwordFile = value;
        } else if (word == "--hosts-file") {
            // Of the options that take a value only --timeout is left after this branch, so an
            // option added to `valued` needs its own branch before the number test.
            options.hostsFile = value;
        } else if (!readNumber(value, 1, 86400, seconds)) {
            error = "--timeout takes a number of seconds from 1 to 86400";
            return false;
        } else {
            options.timeoutSeconds = static_cast<int>(seconds);
        }
    }
    return true;
}

// The command line sent to the server: the word, then a space and the arguments joined
// with ";".
std::string commandLine(const std::vector<std::string>& words) {
    // The list must not be empty; run checks that before anything gets here.
    std::string line = words.front();
    // The first argument follows a space and later ones a semicolon: install, a.pkg, b.pkg becomes
    // "install a.pkg;b.pkg". A command without arguments gets no trailing space.
    for (size_t i = 1; i < words.size(); ++i)
        line += (i == 1 ? " " : ";") + words[i];
    return line;
}

// Ignores case, so "Install" is accepted and sent on as typed. A mistyped command is refused here
// before a password is asked for or a host contacted.
bool isPackageCommand(const std::string& word) {
    for (const char* command : kCommands) {
        if (equalIgnoringCase(std::string_view(word), std::string_view(command)))
            return true;
    }
    return false;
}

// The first line of the file at `path`, without its line end.
bool readPasswordFile(const std::string& path, std::string& password, std::string& error) {
    std::unique_ptr<host::File> file;
    if (!openForReading(path, file, error))
        return false;
    // One buffer of a fixed size, so that no growing buffer leaves copies behind; read
    // until a line end or the end of the file, as a pipe may give the line in parts.
    std::string content(4096, '\0');
    size_t total = 0;
    for (;;) {
        size_t count = 0;
        // Each read continues where the last one stopped, and the space left shrinks with it.
        const int rc = file->read(content.data() + total, content.size() - total, count);
        if (rc != 0) {
            wipe(content);
            error = "cannot read '" + path + "': " + errorText(rc);
            return false;
        }
        total += count;
        // Stops at the end of the file, on a full buffer, or once a newline has come in. The
        // full-buffer test keeps the next read from asking for zero bytes. Without a newline find
        // gives npos, which is never below `total`.
        if (count == 0 || total == content.size() || content.find('\n') < total)
            break;
    }
    // "secret\r\n" gives find_first_of 6 and total 8, so six characters are kept. With no line end
    // the result is npos and `total` decides, which leaves out the zero bytes filling the rest of
    // the buffer.
    password.assign(content, 0, std::min(content.find_first_of("\r\n"), total));
    wipe(content);
    return true;
}

// The password from --password-file, $VXQCLI_PASSWORD or the terminal.
bool readPassword(const Options& options, std::string& password, std::string& error) {
    // The sources are tried in a fixed order, and a failing password file ends the search: falling
    // back to another source could log on with a password the user did not mean.
    if (options.passwordFile)
        return readPasswordFile(*options.passwordFile, password, error);
    if (std::optional<std::string> variable = host::environmentVariable("VXQCLI_PASSWORD")) {
        password = *variable;
        // The optional holds its own copy, which is overwritten as soon as the caller's string has
        // the password.
        wipe(*variable);
        return true;
    }
    const std::string prompt = "Password for " + options.user + ": ";
    const int rc = host::readHiddenLine(prompt.c_str(), password);
    if (rc != 0) {
        // ENXIO is singled out because a script run without a terminal can cure it by using
        // another source; other errors keep the system's reason.
        error = rc == ENXIO ? "no terminal to ask for the password on; use --password-file or "
                              "VXQCLI_PASSWORD"
                            : "cannot read the password from the terminal: " + errorText(rc);
        return false;
    }
    return true;
}

// Copies text into a fixed login field together with its terminating zero: 255 bytes fill the 256
// exactly, and 256 bytes are refused with the field left untouched.
bool copyField(const std::string& text, char (&field)[256]) {
    if (text.size() > kFieldLimit)
        return false;
    std::memcpy(field, text.c_str(), text.size() + 1);
    return true;
}

// Runs on a thread of its own for each target. It reads its arguments, keeps its client and
// buffers local and returns every failure in the outcome, so one bad host does not stop the
// others.
HostOutcome runOnHost(const Target& target, const LoginFields& login, const std::string& line,
                      int timeoutSeconds) {
    HostOutcome outcome;
    outcome.host = target.host;
    outcome.port = target.port;
    // Decides how the reply is parsed later. substr cuts at the end of a shorter line, so "query"
    // is compared as it stands; run has already checked the whole command word, so six characters
    // are enough.
    outcome.valueReply =
        equalIgnoringCase(std::string_view(line).substr(0, 6), std::string_view("getreg"));
    CommandClient client;
    VersionRecord version;
    // The client is given ten units per second: the default of 300 seconds is passed as 3000.
    const int opened =
        client.open(target.host.c_str(), target.port, login, version, timeoutSeconds * 10);
    // These two flags are set before the switch because its error cases return at once, and the
    // report still has to show how far the host got. A refused login is connected but not logged
    // in; a missing version reply is both.
    outcome.connected = opened != CommandClient::kNoConnection;
    outcome.loggedIn = opened == CommandClient::kOpened || opened == CommandClient::kNoVersion;
    switch (opened) {
        case CommandClient::kOpened:
            break;
        case CommandClient::kNoConnection:
            outcome.error = "cannot connect";
            return outcome;
        case CommandClient::kKeyFailed:
            outcome.error = "key exchange failed";
            return outcome;
        case CommandClient::kLoginRefused:
            outcome.error = "login refused";
            return outcome;
        // Takes kNoVersion and any result not named above. The command is not sent in these cases,
        // even though the login may have succeeded.
        default:
            outcome.error = "no version reply";
            return outcome;
    }
    outcome.version = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                      std::to_string(version.build) + "." + std::to_string(version.revision);
    std::string reply;
    // The results are tested in order, and parsing is tried only on a reply that did arrive. A
    // reply that cannot be parsed is quoted in the error so that the user sees what the server
    // sent.
    const int exchanged = client.command(line.c_str(), reply);
    if (exchanged == CommandClient::kLineTooLong)
        outcome.error = "the command line is longer than the server reads";
    else if (exchanged != CommandClient::kReplied)
        outcome.error = "no reply to the command";
    else if (!parseCommandReply(reply, outcome.valueReply, outcome.reply))
        outcome.error = "unexpected reply: " + reply;
    return outcome;
}

// Runs the command on every target at once, one thread each; the outcomes in target
// order.
std::vector<HostOutcome> runOnAll(const Options& options, const LoginFields& login) {
    const std::string line = commandLine(options.words);
    // Sized in full before any thread starts. Each thread writes only its own element and the
    // vector never grows, so no lock is needed.
    std::vector<HostOutcome> outcomes(options.targets.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < options.targets.size(); ++i) {
        // `i` is captured by value because the loop changes it while threads run. The rest is
        // captured by reference, which holds because every thread is joined before this function
        // returns.
        auto run = [&, i] {
            outcomes[i] = runOnHost(options.targets[i], login, line, options.timeoutSeconds);
        };
        // std::thread throws system_error when the system has no thread to give. The host is then
        // handled right here, which delays the start of the later ones but loses none.
        try {
            threads.emplace_back(run);
        } catch (const std::system_error&) {
            run();  // no thread to be had: this one does it
        }
    }
    // Joining is required: destroying a joinable std::thread ends the program, and the threads
    // still use `line` and `outcomes`.
    for (std::thread& thread : threads)
        thread.join();
    return outcomes;
}

// Formats the outcomes and derives the exit status from them. One host with an error or a non-zero
// code is enough for status 1, and later successes do not set it back.
int report(const std::vector<HostOutcome>& outcomes, bool json) {
    std::string text = json ? "[\n" : "";
    int status = kExitOk;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        // JSON allows no comma after the last element, so the last object gets only a newline.
        if (json)
            text += "  " + formatJson(outcomes[i]) + (i + 1 < outcomes.size() ? ",\n" : "\n");
        else
            text += (i > 0 ? "\n" : "") + formatText(outcomes[i]);
        if (!outcomes[i].error.empty() || outcomes[i].reply.code != 0)
            status = kExitFailure;
    }
    std::fputs((json ? text + "]\n" : text).c_str(), stdout);
    return status;
}

// The hosts of a hosts file: the first word of every line that has one.
bool readHostsFile(const std::string& path, std::vector<Target>& targets, std::string& error) {
    // Standard input is used for "-" and left open at the end; only a file opened here is closed.
    std::FILE* file = path == "-" ? stdin : std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        error = "cannot read the hosts file " + path;
        return false;
    }
    char line[1024];
    bool good = true;
    while (good && std::fgets(line, sizeof line, file) != nullptr) {
        const std::string text(line);
        // A line of nothing but white space has no first word and is skipped.
        const size_t start = text.find_first_not_of(" \t\r\n");
        if (start == std::string::npos)
            continue;
        const std::string word = text.substr(start, text.find_first_of(" \t\r\n", start) - start);
        Target target;
        // The first bad word ends the loop. Targets read before it stay in the list, but run gives
        // up on a false result, so no command goes to part of the hosts.
        good = parseTarget(word, target);
        if (good)
            targets.push_back(target);
        else
            error = "'" + word + "' in " + path + " is not HOST or HOST:PORT";
    }
    if (file != stdin)
        std::fclose(file);
    return good;
}

// Builds the whole list as one text. With no services JSON still gives an empty array, while the
// plain form gives nothing.
std::string discoveryText(const std::vector<DiscoveredService>& services, bool json) {
    std::string text = json ? "[\n" : "";
    for (size_t i = 0; i < services.size(); ++i) {
        const DiscoveredService& s = services[i];
        const std::string port = std::to_string(s.port);
        if (json)
            text += "  {\"host\": " + jsonString(s.host) +
                    ", \"address\": " + jsonString(s.address) + ", \"port\": " + port +
                    ", \"display_name\": " + jsonString(s.displayName) +
                    ", \"version\": " + jsonString(s.version) + "}" +
                    (i + 1 < services.size() ? ",\n" : "\n");
        else
            text += s.host + ":" + port + "\t" + s.address + "\t" + s.displayName + "\t" +
                    s.version + "\n";
    }
    return json ? text + "]\n" : text;
}

int runDiscover(const Options& options) {
    std::vector<DiscoveryTarget> targets;
    // Starts at 1 because word 0 is "discover" itself.
    for (size_t i = 1; i < options.words.size(); ++i) {
        Target target;
        if (!parseTarget(options.words[i], target))
            return usageError("'" + options.words[i] + "' is not ADDRESS or ADDRESS:PORT");
        targets.push_back({target.host, target.port});
    }
    // Addresses are parsed before this, so a usage error returns without a network layer to stop.
    // From here to the stop call there is no early return.
    if (NetworkLayer::start() != 0)
        return failure("the network layer does not start");
    // Must be noted before the loop below fills the list, after which an empty list no longer
    // tells that no address was given.
    const bool broadcast = targets.empty();
    if (broadcast) {
        for (const std::string& address : localBroadcastAddresses())
            targets.push_back({address, kDefaultPort});
    }
    const int seconds = options.timeoutSeconds == kDefaultTimeoutSeconds ? kDefaultDiscoverySeconds
                                                                         : options.timeoutSeconds;
    std::vector<std::string> unresolved;
    // The wait is passed in milliseconds, 3000 for the default of 3 seconds.
    const std::vector<DiscoveredService> services =
        discover(targets, broadcast, seconds * 1000, unresolved);
    (void)NetworkLayer::stop();
    // Unknown hosts go to stderr, so that the list on stdout can still be piped into --hosts-file
    // or a JSON reader. They do not change the exit status by themselves.
    for (const std::string& host : unresolved)
        std::fprintf(stderr, "vxqcli: %s: unknown host\n", host.c_str());
    std::fputs(discoveryText(services, options.json).c_str(), stdout);
    return services.empty() ? kExitFailure : kExitOk;
}

// Checks everything that needs no network or password first, then reads the password, runs the
// command and reports. The order matters: a mistake in the arguments should not cost the user a
// password prompt.
int run(const std::vector<std::string>& arguments) {
    // Help is looked for before the options are parsed, so it is printed even when another option
    // is wrong. Words after "--" are arguments and do not count.
    for (const std::string& word : arguments) {
        if (word == "--")
            break;
        if (word == "--help" || word == "-h") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        }
    }
    Options options;
    std::string error;
    if (!parseOptions(arguments, options, error))
        return usageError(error);
    if (options.words.empty())
        return usageError("no command given");
    // Branches off before the user name and password, which discovery does not need. Unlike the
    // package commands, this word must be in lower case.
    if (options.words.front() == "discover")
        return runDiscover(options);
    if (options.hostsFile && !readHostsFile(*options.hostsFile, options.targets, error))
        return failure(error);
    if (!isPackageCommand(options.words.front()))
        return usageError("unknown command '" + options.words.front() + "'");
    if (options.targets.empty())
        options.targets.push_back({kDefaultHost, kDefaultPort});
    // The name must be settled before readPassword, which shows it in the prompt.
    if (options.user.empty())
        options.user = host::currentUserName();
    if (options.user.empty())
        return usageError("cannot tell your login name; give the account with -u");

    LoginFields login;
    if (!copyField(options.user, login.user))
        return usageError("the user name is longer than 255 bytes");
    std::string password;
    if (!readPassword(options, password, error))
        return failure(error);
    // The result is kept so that the password string can be wiped before it is tested; both ways
    // out then leave no text in it.
    const bool fits = copyField(password, login.password);
    wipe(password);
    if (!fits)
        return failure("the password is longer than 255 bytes");

    int status = kExitFailure;
    if (NetworkLayer::start() != 0) {
        (void)failure("the network layer does not start");
    } else {
        // runOnAll returns only after all its threads have ended, so the network layer is not
        // stopped under a running client.
        status = report(runOnAll(options, login), options.json);
        (void)NetworkLayer::stop();
    }
    // Comes after the run because every thread reads this one login by reference. It is also
    // reached when the network layer did not start.
    OPENSSL_cleanse(login.password, sizeof login.password);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const int status = run(std::vector<std::string>(argv + 1, argv + argc));
    std::fflush(stdout);
    return status;
}
