// Reading a secret from the controlling terminal with echo switched off.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "host/terminal.h"

namespace host {
namespace {

void writeText(int fd, const char* text) {
    size_t left = strlen(text);
    while (left > 0) {
        const ssize_t written = ::write(fd, text, left);
        if (written <= 0 && errno != EINTR) {
            return;
        }
        if (written > 0) {
            text += written;
            left -= static_cast<size_t>(written);
        }
    }
}

// Reads up to a line feed or the end of input. 0, or the errno of a failed read.
int readLine(int fd, std::string& line) {
    for (;;) {
        char byte = 0;
        const ssize_t count = ::read(fd, &byte, 1);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return errno;
        }
        if (count == 0 || byte == '\n') {
            return 0;
        }
        line += byte;
    }
}

}  // namespace

int readHiddenLine(const char* prompt, std::string& line) {
    line.clear();
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? ENXIO : errno;
    }
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    termios hidden = saved;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    // Flushing drops what was typed ahead, before the prompt could say it is hidden.
    if (::tcsetattr(fd, TCSAFLUSH, &hidden) != 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    writeText(fd, prompt);
    // Room for any password the protocol carries, so the text is not moved (and an
    // unwiped copy left behind) while it grows.
    line.reserve(256);
    const int error = readLine(fd, line);
    (void)::tcsetattr(fd, TCSAFLUSH, &saved);
    writeText(fd, "\n");
    ::close(fd);
    if (error != 0) {
        explicit_bzero(line.data(), line.size());
        line.clear();
    }
    return error;
}

}  // namespace host
