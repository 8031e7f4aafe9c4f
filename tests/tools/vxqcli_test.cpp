// Runs the built vxqcli against command servers started in the test on loopback ports:
// package commands end to end, refused logins, JSON, several hosts at once, and where
// the password comes from.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/command_server.h"
#include "common/line_transport.h"
#include "common/sockets.h"
#include "krtservice/command_handlers.h"
#include "krtservice/service_options.h"
#include "tests/e2e/run_program.h"
#include "tests/support/started_network.h"
#include "tests/support/test_root.h"

// Runs the vxqcli program as a separate process against CommandServer objects that live in the
// test process, so real socket traffic, exit statuses and exact output text are checked. A test
// starts servers on free loopback ports, runs the client through Spawned and compares the
// ProgramRun that comes back. The servers' login callback notes user names in loginUsers under
// loginMutex, which shows from outside the client which runs got as far as a login. The fixture
// makes the signing key once for the suite, and sets the key variable before a server exists. The
// last test replaces /dev/null with a pseudo-terminal to see what a person would see at the
// password prompt.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using test_support::readHostFile;
using test_support::writeHostFile;

// The one user name cliLogin accepts; it also appears in the prompt that the terminal test waits
// for.
constexpr char kUser[] = "tester";
// A space, "%" and the login's field separator: all must reach the server intact.
constexpr char kPassword[] = "pa%ss word!#PaRaM#!";

// Guards loginUsers: the servers run in this process and may log users on from their own threads
// while a test reads or clears the list.
std::mutex loginMutex;
std::vector<std::string> loginUsers;  // every user name the servers were asked to log on

// Login callback handed to the servers. It notes the user before deciding, so refused attempts are
// in the list too, and answers 1 for exactly kUser with kPassword, 0 otherwise. The comparison is
// byte for byte: a password cut at its space or changed at its "%" is refused.
int cliLogin(int /*target*/, const LoginFields& fields) {
    {
        // The inner block releases the lock before the comparison, which touches nothing shared.
        std::lock_guard<std::mutex> lock(loginMutex);
        loginUsers.push_back(fields.user);
    }
    return std::string(fields.user) == kUser && std::string(fields.password) == kPassword ? 1 : 0;
}

// A program started with the test's environment (less VXQCLI_PASSWORD) and the
// variables given; its standard output and error go to files, read when it has ended.
class Spawned {
  public:
    Spawned() = default;
    // The object owns a child process and two temporary files; a copy would wait for the same
    // child and unlink the same files again.
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;
    // A test that leaves early through a failed ASSERT still has its child reaped and its files
    // removed here. After finish() pid_ is -1, so nothing happens twice.
    ~Spawned() {
        if (pid_ > 0)
            (void)finish();
    }

    // With `terminal`, the program runs in a session of its own whose controlling
    // terminal (and standard input) is that terminal; otherwise standard input is
    // /dev/null.
    bool start(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& extraEnvironment, const std::string& terminal = "") {
        // A password of the developer's own environment never reaches the program.
        std::vector<std::string> environment = extraEnvironment;
        // The caller's variables stand first and the test's own follow. The 16 characters compared
        // include the "=", so a variable whose name merely begins with VXQCLI_PASSWORD is still
        // passed on.
        for (char** variable = environ; *variable != nullptr; ++variable) {
            if (std::strncmp(*variable, "VXQCLI_PASSWORD=", 16) != 0)
                environment.push_back(*variable);
        }
        // posix_spawn takes arrays of char* ended by a null pointer. These pointers lead into the
        // strings of `environment`, so that vector must stay unchanged until the spawn call has
        // returned.
        std::vector<char*> envp;
        for (std::string& variable : environment)
            envp.push_back(variable.data());
        envp.push_back(nullptr);
        // The first word is the program itself, as argv[0] by convention. No shell is involved, so
        // spaces and "%" in arguments need no quoting.
        std::vector<std::string> words = {program};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);

        // Files instead of pipes let finish() wait first and read afterwards; with a pipe, a
        // program with much output would block on a full buffer and never end.
        char outPattern[] = "/tmp/vxqcli-out-XXXXXX";
        char errPattern[] = "/tmp/vxqcli-err-XXXXXX";
        // mkstemp writes the chosen name over the X's, so the arrays hold the real paths only
        // after these two calls.
        const int outFd = ::mkstemp(outPattern);
        const int errFd = ::mkstemp(errPattern);
        outPath_ = outPattern;
        errPath_ = errPattern;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (terminal.empty()) {
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        } else {
            // A session leader that opens a terminal makes it its controlling terminal.
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
            // The new session is set up before the file actions run, so this open happens in a
            // session leader. O_NOCTTY must stay out of the flags, or the terminal would not
            // become the controlling one.
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, terminal.c_str(), O_RDWR, 0);
        }
        // posix_spawn returns an error number directly; pid_ has a meaning only when that number
        // is 0.
        const int rc =
            ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(outFd);
        ::close(errFd);
        // Keeps finish() and the destructor from waiting for a process that was never started.
        if (rc != 0)
            pid_ = -1;
        return rc == 0;
    }

    // Waits for the program's end.
    ProgramRun finish() {
        ProgramRun run;
        int status = 0;
        // A normal end gives the program's own status. Death by a signal gives 128 plus the signal
        // number, as shells do: signal 11 becomes 139, which cannot be taken for the statuses 0, 1
        // and 2 the tests expect.
        if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_)
            run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Marks the child as reaped, so the destructor does not come here again.
        pid_ = -1;
        run.out = readHostFile(outPath_);
        run.err = readHostFile(errPath_);
        ::unlink(outPath_.c_str());
        ::unlink(errPath_.c_str());
        return run;
    }

  private:
    // Above 0 only between a successful start() and finish().
    pid_t pid_ = -1;
    std::string outPath_;
    std::string errPath_;
};

// One complete run without a terminal. Standard input is /dev/null, so a program that reads it
// gets end of file instead of holding up the test. A failed start is reported but not fatal, and
// exitCode then keeps the value ProgramRun starts with.
ProgramRun spawnAndWait(const std::string& program, const std::vector<std::string>& arguments,
                        const std::vector<std::string>& extraEnvironment = {}) {
    Spawned spawned;
    EXPECT_TRUE(spawned.start(program, arguments, extraEnvironment)) << program;
    return spawned.finish();
}

// Holds the servers of one test, which live until TearDown, and the key files shared by the suite.
// Tests build packages with package(), start servers with startServer() and run the client with
// vxqcli().
class VxqcliTest : public test_support::MachineTest {
  protected:
    // One throwaway signing key for the suite: making DSA keys takes a while.
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/vxqcli-keys.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        keyDirectory_ = pattern;
        const ProgramRun run = spawnAndWait(
            builtProgram("tools/vxqpkg"),
            {"keygen", "--id", "KRTA", "--private", keyFile(".pem"), "--public", keyFile(".pub")});
        // Fatal, because package() signs with this key and SetUp() points the servers at its
        // public half.
        ASSERT_EQ(run.exitCode, 0) << run.err;
    }
    static void TearDownTestSuite() { fs::remove_all(keyDirectory_); }
    static std::string keyFile(const std::string& extension) {
        return keyDirectory_ + "/throwaway" + extension;
    }

    void SetUp() override {
        // The base fixture goes first: environment_, used just below, belongs to it.
        MachineTest::SetUp();
        // Before any server thread runs: the package commands read these.
        environment_.set("VXQKRT_KEYS", keyFile(".pub"));
        fs::create_directories(hostPath("pkgs"));
        // Some tests compare the whole list, so names from an earlier test must not remain in it.
        std::lock_guard<std::mutex> lock(loginMutex);
        loginUsers.clear();
    }
    void TearDown() override {
        // The servers go before the base fixture takes its set-up down, the reverse of the order
        // in which they came.
        servers_.clear();
        MachineTest::TearDown();
    }

    // Starts a command server with the package commands (or, with `query`, a query of
    // its own) on a free loopback port; its port.
    uint16_t startServer(CommandHandler query = nullptr) {
        auto server = std::make_unique<CommandServer>(kVersionRecord, 5000, cliLogin);
        // One of the two registrations is made, never both: a server given its own handler does
        // not get the package commands. Either way 0 means success.
        EXPECT_EQ(query != nullptr ? server->RegisterCommand("query", query)
                                   : registerPackageCommands(*server),
                  0);
        // Port 0 lets the system choose a free port, and Start() returns the one it got, so test
        // runs side by side do not collide.
        const int port = server->Start(0);
        EXPECT_GT(port, 0);
        servers_.push_back(std::move(server));
        return static_cast<uint16_t>(port);
    }

    // A port on which nothing listens.
    static uint16_t closedPort() {
        // The listener takes a port chosen by the system and gives it up when the function
        // returns. The number must therefore be read while the handle is still open.
        host::SocketHandle listener(openListener(0));
        host::Endpoint local;
        EXPECT_EQ(host::localEndpoint(listener.get(), local), 0);
        return local.port;
    }

    // The form in which -H takes a host. The text before the port is 10 characters long, which the
    // refused login test uses to cut the port out.
    static std::string at(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

    // vxqcli with `arguments`, the password given in its environment variable.
    static ProgramRun vxqcli(const std::vector<std::string>& arguments,
                             const std::string& password = kPassword) {
        std::vector<std::string> all = {"--timeout", "20"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return spawnAndWait(builtProgram("tools/vxqcli"), all, {"VXQCLI_PASSWORD=" + password});
    }

    // Builds a package holding <name>.txt below C:\Pkgs\<name>, signed with the throwaway
    // key unless `sign` is false; its path.
    std::string package(const std::string& name, const std::string& extra = "", bool sign = true) {
        // The header and the finished package lie beside the directory `base`, not in it;
        // otherwise they would become part of the payload.
        const std::string base = hostPath("pkgs/" + name);
        fs::create_directories(base);
        writeHostFile(base + "/" + name + ".txt", name + "\n");
        // `extra` is pasted in as ready-made XML, which is how a test adds a Dependencies element.
        // The doubled backslashes are C++ escapes: for "app" the document says C:\Pkgs\app.
        writeHostFile(base + ".xml", "<KRTHeader><Name>" + name +
                                         "</Name><Version>1.0</Version><Description>" + name +
                                         " package</Description><InstallRoot>C:\\Pkgs\\" + name +
                                         "</InstallRoot>" + extra + "</KRTHeader>\n");
        const std::string path = base + ".pkg";
        const std::string vxqpkg = builtProgram("tools/vxqpkg");
        ProgramRun run =
            spawnAndWait(vxqpkg, {"build", "--header", base + ".xml", "--root", base, "-o", path});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        if (sign) {
            // Without -o the signature is put into the package itself, so the path stays the same.
            run = spawnAndWait(vxqpkg, {"sign", "--key", keyFile(".pem"), "--id", "KRTA", path});
            EXPECT_EQ(run.exitCode, 0) << run.err;
        }
        return path;
    }

    // Declared before servers_, so it is constructed before them and destroyed after them.
    test_support::StartedNetwork network_;
    std::vector<std::unique_ptr<CommandServer>> servers_;

  private:
    // Static, because the suite's set-up and tear-down run without a fixture object.
    static std::string keyDirectory_;
};

std::string VxqcliTest::keyDirectory_;

// One server is taken through an empty query, an install, a second query and two refusals. The
// order matters: what each query expects is what the commands before it left installed.
TEST_F(VxqcliTest, InstallsAndQueriesASignedPackage) {
    const std::string app = package("app");
    const std::string unsignedLib = package("lib", "", false);
    // Needs base 2.0, which no step installs. The package is signed, so the refusal can only be
    // about the dependency.
    const std::string needy =
        package("needy",
                "<Dependencies><Dependency><Name>base</Name><Version>2.0</Version>"
                "</Dependency></Dependencies>");
    const uint16_t port = startServer();
    const std::string host = at(port);
    const std::string heading = host + " (server 1.1.1438.2): ";

    ProgramRun run = vxqcli({"-H", host, "-u", kUser, "query"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, heading + "0 (ok)\n");

    run = vxqcli({"-H", host, "-u", kUser, "install", app});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // The FILE column is as wide as the package's path. The word FILE fills 4 of those characters,
    // so a path of 30 leaves 26 spaces of padding.
    const std::string pad(app.size() - 4, ' ');
    EXPECT_EQ(run.out, heading + "0 (ok)\n" + "CODE    NAME  VERSION  FILE" + pad +
                           "  DESCRIPTION  SIZE\n" + "0 (ok)  app   1.0      " + app +
                           "  app package  0\n");
    EXPECT_EQ(readHostFile(onDriveC("Pkgs/app/app.txt")), "app\n");

    // Here -H follows the command word, so options are accepted on both sides of it. A query's
    // record has no file, and the table prints "-" for that.
    run = vxqcli({"-u", kUser, "query", "-H", host});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, heading + "0 (ok)\n" +
                           "CODE    NAME  VERSION  FILE  DESCRIPTION  SIZE\n"
                           "0 (ok)  app   1.0      -     app package  0\n");

    // Refusals: exit status 1, the code in words, nothing installed.
    static const struct {
        const char* what;
        std::string file;
        std::string record;
    } refusals[] = {
        {"unsigned", unsignedLib, "26 (bad signature)"},
        {"dependency", needy, "12 (dependency missing)"},
    };
    for (const auto& r : refusals) {
        run = vxqcli({"-H", host, "-u", kUser, "install", r.file});
        EXPECT_EQ(run.exitCode, 1) << r.what;
        // The code must show twice: in the host's first line, cut out here, and at the start of a
        // table row, where two spaces separate it from the next column.
        EXPECT_EQ(run.out.substr(0, run.out.find('\n')), heading + r.record) << r.what;
        EXPECT_NE(run.out.find("\n" + r.record + "  "), std::string::npos) << r.what << run.out;
    }
    // Not even the install directory may exist after a refusal.
    EXPECT_FALSE(fs::exists(onDriveC("Pkgs/lib")));
    EXPECT_FALSE(fs::exists(onDriveC("Pkgs/needy")));

    run = vxqcli({"-H", host, "-u", kUser, "--json", "query"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // Compared whole, so the order of keys and the layout count too. The absent file is an empty
    // string here, not the table's "-", and the two refused packages are missing.
    EXPECT_EQ(run.out, "[\n  {\"host\": \"127.0.0.1\", \"port\": " + std::to_string(port) +
                           ", \"connected\": true, \"logged_in\": true, \"version\": "
                           "\"1.1.1438.2\", \"code\": 0, \"code_text\": \"ok\", \"records\": "
                           "[{\"code\": 0, \"code_text\": \"ok\", \"name\": \"app\", "
                           "\"version\": \"1.0\", \"file\": \"\", \"description\": \"app "
                           "package\", \"size\": 0}]}\n]\n");
}

TEST_F(VxqcliTest, RegistryValuesTravelBothWays) {
    // The value is set by one run and read by another, so the server side has to keep it between
    // connections. The space in "blue green" shows that it is not split into words.
    const std::string host = at(startServer());
    ProgramRun run = vxqcli({"-H", host, "-u", kUser, "setreg", "colour", "blue green"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    run = vxqcli({"-H", host, "-u", kUser, "getreg", "colour"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, host + " (server 1.1.1438.2): 0 (ok)\nvalue: blue green\n");
    // A missing value is a failed command on a working connection: status 1 and code 7, with the
    // value field still there but empty.
    run = vxqcli({"-H", host, "-u", kUser, "--json", "getreg", "missing"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.out.find("\"code\": 7, \"code_text\": \"not found\", \"value\": \"\"}"),
              std::string::npos)
        << run.out;
}

TEST_F(VxqcliTest, RefusedLoginIsReportedAndTheDefaultUserIsTheLoginName) {
    const std::string host = at(startServer());
    ProgramRun run = vxqcli({"-H", host, "-u", kUser, "query"}, "wrong");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, host + ": error: login refused\n");

    // The password is right this time, but without -u the user is the account running the test,
    // which cliLogin refuses as long as that account is not called "tester".
    run = vxqcli({"-H", host, "--json", "query"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "[\n  {\"host\": \"127.0.0.1\", \"port\": " + host.substr(10) +
                           ", \"connected\": true, \"logged_in\": false, \"error\": \"login "
                           "refused\"}\n]\n");
    const passwd* own = ::getpwuid(::getuid());
    ASSERT_NE(own, nullptr);
    std::lock_guard<std::mutex> lock(loginMutex);
    // Both runs reached the server, in this order. One entry for each also shows that a refused
    // login is not tried again.
    EXPECT_EQ(loginUsers, (std::vector<std::string>{kUser, own->pw_name}));
}

// The two servers' queries wait for each other, so only a client that asks both at
// once gets the answer "together"; alone, each would say it is busy.
std::atomic<int> queriesArrived{0};

// Counts itself in, then waits up to 10 seconds for the count to reach 2. A client asking in turn
// would get "16;" from the server it asked first, after the full wait; the other would then find
// the count at 2 and send its record, so both records have to be checked.
void answerTogether(ReplyTarget target, const char* name) {
    ++queriesArrived;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (queriesArrived < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The leading 0 is the overall result. The record after it holds code, name, version, file,
    // description and size, with the file left empty; "16;" is a result without records.
    const std::string reply =
        queriesArrived >= 2 ? "0;0," + std::string(name) + ",1.0,,together,0;" : "16;";
    (void)sendLine(target, reply.c_str());
}
// The two handlers differ only in the name they send, which tells the test whose answer it is
// reading.
int queryFirst(ReplyTarget target, const char* /*text*/) {
    answerTogether(target, "first");
    return 1;
}
int querySecond(ReplyTarget target, const char* /*text*/) {
    answerTogether(target, "second");
    return 1;
}

TEST_F(VxqcliTest, RunsOnAllHostsAtOnceAndReportsEachInTheOrderGiven) {
    const std::string first = at(startServer(queryFirst));
    const std::string second = at(startServer(querySecond));
    const std::string closed = at(closedPort());
    // Needed before both runs: a count left at 2 would let the queries answer without waiting, and
    // the test would prove nothing.
    queriesArrived = 0;
    // The hosts are given against the order in which the servers were started, with a dead one
    // between them, so the expected output follows from the command line alone.
    ProgramRun run = vxqcli({"-u", kUser, "-H", second, "-H", closed, "-H", first, "query"});
    EXPECT_EQ(run.exitCode, 1) << run.err;  // one host failed
    // Columns are sized for each host by itself: NAME is 6 wide for "second" and 5 for "first". A
    // blank line separates the hosts, and the failed one does not hide the others.
    EXPECT_EQ(run.out, second + " (server 1.1.1438.2): 0 (ok)\n" +
                           "CODE    NAME    VERSION  FILE  DESCRIPTION  SIZE\n"
                           "0 (ok)  second  1.0      -     together     0\n"
                           "\n" +
                           closed + ": error: cannot connect\n\n" + first +
                           " (server 1.1.1438.2): 0 (ok)\n" +
                           "CODE    NAME   VERSION  FILE  DESCRIPTION  SIZE\n"
                           "0 (ok)  first  1.0      -     together     0\n");

    queriesArrived = 0;
    run = vxqcli({"-u", kUser, "--json", "-H", first, "-H", second, "query"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const size_t firstObject = run.out.find("\"name\": \"first\"");
    const size_t secondObject = run.out.find("\"name\": \"second\"");
    // find() answers npos, the largest size_t, for missing text. A missing "first" thus fails this
    // comparison, and the next check catches a missing "second".
    EXPECT_LT(firstObject, secondObject) << run.out;
    EXPECT_NE(secondObject, std::string::npos) << run.out;
    EXPECT_EQ(run.out.substr(0, 4), "[\n  ");
    EXPECT_NE(run.out.find("}]},\n  {"), std::string::npos) << run.out;
}

TEST_F(VxqcliTest, PasswordComesFromAFileOrTheTerminalNeverTheCommandLine) {
    const std::string host = at(startServer());
    const std::string file = hostPath("password");
    // The password is the first line without its line end. A "\r" left on it, or anything from the
    // second line, would make cliLogin refuse.
    writeHostFile(file, std::string(kPassword) + "\r\nnot this line\n");
    // The variable holds a wrong password, so a successful login shows that the file wins over the
    // environment.
    ProgramRun run = spawnAndWait(builtProgram("tools/vxqcli"),
                                  {"-H", host, "-u", kUser, "--password-file", file, "query"},
                                  {"VXQCLI_PASSWORD=wrong"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;

    run = spawnAndWait(builtProgram("tools/vxqcli"),
                       {"-H", host, "-u", kUser, "--password-file", hostPath("absent"), "query"});
    // A file that was named but cannot be opened ends the run; no other source is tried in its
    // place.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("cannot open '" + hostPath("absent") + "'"), std::string::npos);

    // Neither file nor variable, and no terminal to ask on.
    run = spawnAndWait(builtProgram("tools/vxqcli"), {"-H", host, "-u", kUser, "query"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("no terminal"), std::string::npos) << run.err;

    // The right password is refused too when it is given as an argument, since other users can
    // read command lines in the process list. The rest are an unknown command, no command, a port
    // of 0 or of letters, a timeout of 0 and an option without its value.
    static const std::vector<std::string> usageErrors[] = {
        {"--password", kPassword, "query"},
        {"-p", kPassword, "query"},
        {"--password=x", "query"},
        {"frobnicate"},
        {},
        {"-H", "127.0.0.1:0", "query"},
        {"-H", "127.0.0.1:x", "query"},
        {"--timeout", "0", "query"},
        {"query", "-u"},
    };
    for (const auto& arguments : usageErrors) {
        run = spawnAndWait(builtProgram("tools/vxqcli"), arguments);
        // Status 2 sets a wrong command line apart from a failed run, which gives 1. Standard
        // output stays empty, so a script reading it gets no half result.
        EXPECT_EQ(run.exitCode, 2) << testing::PrintToString(arguments);
        EXPECT_EQ(run.out, "") << testing::PrintToString(arguments);
        EXPECT_NE(run.err.find("Try 'vxqcli --help'."), std::string::npos) << run.err;
    }
    std::lock_guard<std::mutex> lock(loginMutex);
    EXPECT_EQ(loginUsers.size(), 1u) << "only the password file's run logged on";
}

// Reads from `fd` until `text` has arrived (or 10 seconds have passed); all that came.
std::string readUntil(int fd, const std::string& text) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The whole of `received` is searched again after each read, because the text may arrive in
    // pieces.
    while (received.find(text) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        char buffer[256];
        ssize_t count = 0;
        // The 100 ms limit on poll lets the deadline be checked even when nothing arrives. Failed
        // reads are passed over until then, so callers must look for the text in the result
        // themselves.
        if (::poll(&ready, 1, 100) > 0 && (count = ::read(fd, buffer, sizeof buffer)) > 0)
            received.append(buffer, static_cast<size_t>(count));
    }
    return received;
}

TEST_F(VxqcliTest, ThePromptOnTheTerminalDoesNotShowThePassword) {
    const std::string host = at(startServer());
    // The test keeps the master side and plays the person at the keyboard; the client gets the
    // other side. O_NOCTTY keeps the test from taking the terminal as its own.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The other side can be opened only after grantpt and unlockpt, so both come before the client
    // starts.
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string terminal = ::ptsname(master);
    Spawned cli;
    ASSERT_TRUE(
        cli.start(builtProgram("tools/vxqcli"), {"-H", host, "-u", kUser, "query"}, {}, terminal));
    // A terminal echoes what is typed until a program turns that off. Typing before the prompt
    // could put the password into the text shown, whatever the client does later.
    EXPECT_NE(readUntil(master, "Password for tester: ").find("Password for tester: "),
              std::string::npos);
    const std::string typed = std::string(kPassword) + "\n";
    ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    // What the terminal shows after the prompt: the end of its line, not the password.
    const std::string shown = readUntil(master, "\n");
    // The client must end before the master side is closed, since closing it hangs up the terminal
    // and can kill a program still using it.
    const ProgramRun run = cli.finish();
    ::close(master);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    // The prompt went to the terminal and not to standard output, which holds just the report.
    EXPECT_EQ(run.out, host + " (server 1.1.1438.2): 0 (ok)\n");
    EXPECT_EQ(shown.find("pa%ss"), std::string::npos) << shown;
    EXPECT_NE(shown.find('\n'), std::string::npos) << shown;
}

}  // namespace
