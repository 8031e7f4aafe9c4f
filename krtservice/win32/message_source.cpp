// Writes the service's message table in the message compiler's text form (UTF-8, CRLF
// lines), from which the build makes the message-table resource of vxqkrtd.exe, so that
// the event log finds every reported event's text in the executable in each language.
#include <cstdio>
#include <string>

#include "krtservice/message_table.h"

namespace {

const char* severityOf(uint32_t id) {
    switch (id >> 30) {
        case 0:
            return "Success";
        case 1:
            return "Informational";
        case 2:
            return "Warning";
        default:
            return "Error";
    }
}

// One text as the compiler reads it back: its own line end dropped (each line gets
// CRLF), and "%" written twice.
std::string messageBody(const char* text) {
    std::string body;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == '\r' && c[1] == '\n' && c[2] == '\0')
            break;
        if (*c == '%')
            body += '%';
        body += *c;
    }
    return body;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: message_source OUT.mc\n");
        return 2;
    }
    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::string text = "SeverityNames=(Success=0x0 Informational=0x1 Warning=0x2 Error=0x3)\r\n";
    text += "LanguageNames=(";
    char buffer[64];
    for (const uint16_t language : messageLanguages()) {
        std::snprintf(buffer, sizeof buffer, " L%04X=0x%X:MSG%04X", language, language, language);
        text += buffer;
    }
    text += ")\r\n";
    for (const uint32_t id : messageIdentifiers()) {
        std::snprintf(buffer, sizeof buffer, "\r\nMessageId=0x%X\r\nSeverity=%s\r\n", id & 0xFFFF,
                      severityOf(id));
        text += buffer;
        for (const uint16_t language : messageLanguages()) {
            std::snprintf(buffer, sizeof buffer, "Language=L%04X\r\n", language);
            text += buffer;
            text += messageBody(messageText(id, language));
            text += "\r\n.\r\n";
        }
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    if (std::fclose(out) != 0 || !written) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
