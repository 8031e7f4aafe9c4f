// Programs started with CreateProcessW, or as the thread's impersonated account with
// CreateProcessAsUserW, and process identities: the number and the creation time of a
// process.
#include <windows.h>

#include <cerrno>
#include <string>
#include <vector>

#include "host/account.h"
#include "host/paths.h"
#include "host/process.h"
#include "host/win32/win32_text.h"

namespace host {
namespace {

using win32::widen;

bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Decides between mapping and searching: "bin\tool" and "C:tool" name a path, "tool.exe" is looked
// up.
bool namesPath(std::string_view program) {
    if (program.find_first_of("\\/") != std::string_view::npos)
        return true;
    return program.size() >= 2 && isAsciiLetter(program[0]) && program[1] == ':';
}

// One word as the child's command-line splitter reads it back.
void appendQuoted(std::wstring& line, const std::wstring& word) {
    if (!line.empty())
        line += L' ';
    // Backslashes alone need no quotes, as they are special only before a quote. An empty word
    // must be quoted or it would vanish from the line.
    if (!word.empty() && word.find_first_of(L" \t\"") == std::wstring::npos) {
        line += word;
        return;
    }
    line += L'"';
    size_t backslashes = 0;
    for (const wchar_t c : word) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled and one more escapes the quote itself, so two of
        // them become five. Before any other character they are written as they are.
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// The program of `words` (mapped when it names a path, else searched on `path`, the
// system's search path when null) and the command line to give it.
int prepare(std::vector<std::string> words, const wchar_t* path, std::wstring& program,
            std::wstring& line) {
    if (words.empty())
        return EINVAL;
    std::wstring name;
    if (namesPath(words[0])) {
        std::string hostPath;
        if (!toHostPath(std::string_view(words[0]), hostPath) || hostPath.empty())
            return ENOENT;
        name = widen(hostPath);
    } else {
        name = widen(words[0]);
    }
    std::wstring found(MAX_PATH, L'\0');
    const DWORD length = SearchPathW(path, name.c_str(), L".exe", static_cast<DWORD>(found.size()),
                                     found.data(), nullptr);
    if (length == 0 || length >= found.size())
        return ENOENT;
    found.resize(length);
    program = found;
    line.clear();
    for (const std::string& word : words)
        appendQuoted(line, widen(word));
    return 0;
}

// The creation time as one 64-bit number, or 0 when it cannot be read, which processRunning takes
// as no identity.
uint64_t creationTime(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user))
        return 0;
    return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// The null device, inheritable, for the child's standard streams.
HANDLE openNull() {
    // Inheritance must be asked for here, because handles are not inheritable by default and the
    // child could not use this one.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       &inherit, OPEN_EXISTING, 0, nullptr);
}

// Starts the program with its standard streams on the null device; as the user of the
// primary `token` when there is one, else as the caller.
int create(const std::wstring& program, std::wstring line, const wchar_t* directory, DWORD flags,
           void* environment, HANDLE token, PROCESS_INFORMATION& info) {
    const HANDLE null = openNull();
    if (null == INVALID_HANDLE_VALUE)
        return win32::lastErrno();
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = null;
    const BOOL created =
        token != nullptr
            ? CreateProcessAsUserW(token, program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                   flags, environment, directory, &startup, &info)
            : CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                             environment, directory, &startup, &info);
    const DWORD error = GetLastError();
    CloseHandle(null);
    if (!created)
        return error == ERROR_DIRECTORY ? ENOENT : win32::errnoOf(error);
    return 0;
}

// A handle closed at the end of its scope.
class OwnedHandle {
  public:
    OwnedHandle() = default;
    ~OwnedHandle() {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;

    [[nodiscard]] HANDLE get() const { return handle_; }
    HANDLE* receive() { return &handle_; }

  private:
    HANDLE handle_ = nullptr;
};

// Opens `path` for `access` with the calling thread's rights. Held, it shares no delete,
// so that the path keeps naming what was checked.
int hold(const wchar_t* path, DWORD access, DWORD share, DWORD flags, OwnedHandle& held) {
    *held.receive() =
        CreateFileW(path, access | SYNCHRONIZE, share, nullptr, OPEN_EXISTING, flags, nullptr);
    return held.get() == INVALID_HANDLE_VALUE ? win32::lastErrno() : 0;
}

// A primary token of the logon's, for a process of the account.
int primaryTokenOf(const Account& account, OwnedHandle& primary) {
    if (!DuplicateTokenEx(static_cast<HANDLE>(account.token.get()),
                          TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY, nullptr,
                          SecurityImpersonation, TokenPrimary, primary.receive()))
        return win32::lastErrno();
    return 0;
}

// Starts the program as the impersonated `account`. The process is made with the
// service's own rights, which hold the privilege to assign a primary token, and may open
// what the account may not: so the program and the directory are opened first with the
// account's rights and held unchanged (no writer for the program) until it is made.
int createAs(const Account& account, const std::wstring& program, const std::wstring& line,
             const wchar_t* directory, PROCESS_INFORMATION& info) {
    OwnedHandle image;
    OwnedHandle place;
    OwnedHandle primary;
    int rc = hold(program.c_str(), FILE_EXECUTE, FILE_SHARE_READ, 0, image);
    if (rc == 0 && directory != nullptr)
        rc = hold(directory, FILE_TRAVERSE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  FILE_FLAG_BACKUP_SEMANTICS, place);
    if (rc == 0)
        rc = primaryTokenOf(account, primary);
    if (rc != 0)
        return rc;
    // `account` is not to be used from here on: the scope puts the record it lives in aside.
    ServiceIdentity service;
    return create(program, line, directory, CREATE_NO_WINDOW, nullptr, primary.get(), info);
}

}  // namespace

int runProcess(std::string_view commandLine, std::u16string_view workingDirectory, int& exitCode) {
    std::wstring program;
    std::wstring line;
    if (const int rc = prepare(splitCommandLine(commandLine), nullptr, program, line); rc != 0)
        return rc;
    std::wstring directory;
    if (!workingDirectory.empty()) {
        std::string hostPath;
        if (!toHostPath(workingDirectory, hostPath))
            return ENOENT;
        directory = widen(hostPath);
    }
    const wchar_t* where = directory.empty() ? nullptr : directory.c_str();
    PROCESS_INFORMATION info{};
    // A thread that impersonates has only the account's rights; its programs run as it.
    const Account* account = impersonatedAccount();
    const int rc = account != nullptr && account->token
                       ? createAs(*account, program, line, where, info)
                       : create(program, line, where, CREATE_NO_WINDOW, nullptr, nullptr, info);
    if (rc != 0)
        return rc;
    CloseHandle(info.hThread);
    DWORD code = 0;
    const bool ended = WaitForSingleObject(info.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                       GetExitCodeProcess(info.hProcess, &code);
    const int error = win32::lastErrno();
    CloseHandle(info.hProcess);
    if (!ended)
        return error;
    exitCode = static_cast<int>(code);
    return 0;
}

// GetCurrentProcess answers a pseudo handle, which needs no closing.
ProcessIdentity currentProcess() {
    return {static_cast<int>(GetCurrentProcessId()), creationTime(GetCurrentProcess())};
}

// Windows reuses process numbers, so the number alone proves nothing: the creation time must match
// as well. A process that cannot be opened counts as not running.
bool processRunning(const ProcessIdentity& process) {
    if (process.started == 0 || process.pid <= 0)
        return false;
    const HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                      static_cast<DWORD>(process.pid));
    if (handle == nullptr)
        return false;
    // A process object can outlive its process while handles to it are open, so finding it is not
    // enough. The wait of zero milliseconds times out only while the process still runs.
    const bool running =
        creationTime(handle) == process.started && WaitForSingleObject(handle, 0) == WAIT_TIMEOUT;
    CloseHandle(handle);
    return running;
}

int startDetachedProcess(std::string_view commandLine, const std::vector<std::string>& environment,
                         const std::function<void(const ProcessIdentity&)>& starting) {
    std::wstring path;
    std::wstring block;
    for (const std::string& entry : environment) {
        if (entry.compare(0, 5, "PATH=") == 0 || entry.compare(0, 5, "Path=") == 0)
            path = widen(entry.substr(5));
        block += widen(entry);
        block += L'\0';
    }
    block += L'\0';
    std::wstring program;
    std::wstring line;
    if (const int rc = prepare(splitCommandLine(commandLine), path.empty() ? nullptr : path.c_str(),
                               program, line);
        rc != 0)
        return rc;
    // The root of the system drive stands for the host's root.
    std::wstring root = L"C:\\";
    if (const std::u16string windows = windowsDirectory();
        windows.size() >= 2 && windows[1] == u':')
        root[0] = static_cast<wchar_t>(windows[0]);
    std::string hostRoot;
    if (toHostPath(win32::narrow(root), hostRoot))
        root = widen(hostRoot);
    PROCESS_INFORMATION info{};
    const DWORD flags =
        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
    if (const int rc = create(program, line, root.c_str(), flags, block.data(), nullptr, info);
        rc != 0)
        return rc;
    // Suspended until the caller has recorded it.
    starting({static_cast<int>(info.dwProcessId), creationTime(info.hProcess)});
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return 0;
}

}  // namespace host
