#include "krtlib/krt_result.h"

#include <charconv>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>

#include "krtlib/diagnostic_log.h"

namespace {

void appendNumber(std::u16string& out, int32_t value) {
    char digits[16];
    const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    for (const char* digit = digits; digit != end; ++digit)
        out += static_cast<char16_t>(*digit);
}

// A field as the formatter's %s reads it: up to its first terminator.
void appendField(std::u16string& out, const WideString& field) {
    out += u',';
    out += std::u16string_view(field.text());
}

}  // namespace

KRTResult::KRTResult(int32_t code, const char16_t* name, const char16_t* version,
                     const char16_t* file, const char16_t* description, int32_t size,
                     const char* sourceFile, int sourceLine)
    : code(code), name(name), version(version), file(file), description(description), size(size) {
    // A listing raises a record per installed package, so the entry is put together here
    // instead of through the formatter; it reads as "KRTResult: %d,%s,%s,%s,%s,%d\n".
    try {
        std::u16string message;
        // The prefix, two numbers and the separators, then the fields.
        message.reserve(40 + this->name.length() + this->version.length() + this->file.length() +
                        this->description.length());
        message = u"KRTResult: ";
        appendNumber(message, code);
        for (const WideString* field :
             {&this->name, &this->version, &this->file, &this->description})
            appendField(message, *field);
        message += u',';
        appendNumber(message, size);
        message += u'\n';
        logDiagnosticMessage(sourceFile, sourceLine, message);
    } catch (const std::bad_alloc&) {
        // The entry is lost; the record stands.
    }
}
