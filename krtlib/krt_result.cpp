#include "krtlib/krt_result.h"

#include "krtlib/diagnostic_log.h"

KRTResult::KRTResult(int32_t code, const char16_t* name, const char16_t* version,
                     const char16_t* file, const char16_t* description, int32_t size,
                     const char* sourceFile, int sourceLine)
    : code(code), name(name), version(version), file(file), description(description), size(size) {
    logDiagnostic(sourceFile, sourceLine, u"KRTResult: %d,%s,%s,%s,%s,%d\n", static_cast<int>(code),
                  this->name.text(), this->version.text(), this->file.text(),
                  this->description.text(), static_cast<int>(size));
}
