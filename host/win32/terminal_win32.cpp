// Reading a secret from the console with echo switched off.
#include <windows.h>

#include <cerrno>

#include "host/terminal.h"
#include "host/win32/win32_text.h"

namespace host {
namespace {

class ConsoleHandle {
  public:
    explicit ConsoleHandle(const wchar_t* name)
        : handle_(CreateFileW(name, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr)) {}
    ~ConsoleHandle() {
        if (valid())
            CloseHandle(handle_);
    }
    ConsoleHandle(const ConsoleHandle&) = delete;
    ConsoleHandle& operator=(const ConsoleHandle&) = delete;
    [[nodiscard]] bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    [[nodiscard]] HANDLE get() const { return handle_; }

  private:
    HANDLE handle_;
};

void writeText(HANDLE output, const std::wstring& text) {
    DWORD written = 0;
    WriteConsoleW(output, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// Reads up to a line end. 0, or the errno of a failed read.
int readLine(HANDLE input, std::wstring& line) {
    for (;;) {
        wchar_t unit = 0;
        DWORD count = 0;
        if (!ReadConsoleW(input, &unit, 1, &count, nullptr))
            return win32::lastErrno();
        if (count == 0 || unit == L'\n')
            return 0;
        if (unit != L'\r')
            line += unit;
    }
}

}  // namespace

int readHiddenLine(const char* prompt, std::string& line) {
    line.clear();
    ConsoleHandle input(L"CONIN$");
    ConsoleHandle output(L"CONOUT$");
    if (!input.valid() || !output.valid())
        return ENXIO;
    DWORD saved = 0;
    if (!GetConsoleMode(input.get(), &saved))
        return ENXIO;
    // Only the echo bit is cleared; the other mode bits stay as they were found.
    if (!SetConsoleMode(input.get(), saved & ~DWORD{ENABLE_ECHO_INPUT}))
        return win32::lastErrno();
    // Drops keys typed before the prompt, which would otherwise become part of the answer.
    FlushConsoleInputBuffer(input.get());
    writeText(output.get(), win32::widen(prompt));
    std::wstring wide;
    // Input of up to 256 units stays in this one buffer, without copies left behind by growth, and
    // the wipe below covers it.
    wide.reserve(256);
    const int error = readLine(input.get(), wide);
    // Restored whether or not the read succeeded, or the console would stay without echo.
    SetConsoleMode(input.get(), saved);
    // The user's Enter was not echoed either, so the cursor is moved to a new line here.
    writeText(output.get(), L"\r\n");
    if (error == 0)
        line = win32::narrow(wide);
    // Unlike a plain memset, this cannot be optimized away although the buffer is not read again.
    SecureZeroMemory(wide.data(), wide.size() * sizeof(wchar_t));
    return error;
}

}  // namespace host
