#include "krtlib/registry_store.h"

#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "common/foundation.h"
#include "common/ini_file.h"
#include "host/account.h"
#include "host/file_system.h"
#include "host/system.h"
#include "host/text_encoding.h"
#include "krtlib/configuration.h"
#include "krtlib/diagnostic_log.h"
#include "krtlib/result_codes.h"
#include "krtlib/state_files.h"

namespace {

constexpr const char16_t* kSection = u"hkey_local_machine";
// Handed to the INI read as the default: reading it back means "no value".
constexpr const char16_t* kDefaultMarker = u"__THUH_DEFAWLT__";

bool isBlank(char16_t c) {
    return c == u' ' || c == u'\t';
}

bool hasLineBreak(std::u16string_view text) {
    return text.find_first_of(u"\r\n") != std::u16string_view::npos;
}

// A name the INI file gives back as the same key: anything else would be read back as
// another key, a comment or a section once the file is loaded again.
bool isStorableName(std::u16string_view name) {
    if (name.empty() || isBlank(name.front()) || isBlank(name.back()))
        return false;
    if (name.find(u'=') != std::u16string_view::npos || hasLineBreak(name))
        return false;
    // These characters matter only at the front: "a;b" can be stored, ";a" cannot.
    return std::u16string_view(u";#:[").find(name.front()) == std::u16string_view::npos;
}

}  // namespace

RegistryStore::RegistryStore() {
    // Remembered so that the destructor stops the foundation only if this start succeeded.
    started_ = FoundationStart() == 0;
    havePath_ = configPath(u"vxqkrtreg.ini", path_) == KRT_ERR_OK;
}

RegistryStore::~RegistryStore() {
    if (started_)
        (void)FoundationStop();
}

int RegistryStore::GetValue(const char16_t* name, WideString& value) {
    if (name == nullptr)
        return KRT_ERR_ARGUMENT;
    if (!havePath_)
        return KRT_ERR_NOTFOUND;
    const host::ServiceIdentity own;
    if (int code = CheckStateFile(path_.view(), StateWriters::ServiceAndGroup); code != KRT_ERR_OK)
        return code;
    try {
        std::u16string result;
        (void)IniGetString(kSection, name, kDefaultMarker, result, path_.text());
        if (result == kDefaultMarker)
            return KRT_ERR_NOTFOUND;
        return value.assign(std::u16string_view(result)) == 0 ? KRT_ERR_OK : KRT_ERR_MEMORY;
    } catch (const std::bad_alloc&) {
        return KRT_ERR_MEMORY;
    }
}

int RegistryStore::SetValue(const char16_t* name, const char16_t* value) {
    if (name == nullptr || value == nullptr || !isStorableName(name) || hasLineBreak(value))
        return KRT_ERR_ARGUMENT;
    if (!havePath_)
        return KRT_ERR_INTERNAL;
    const host::ServiceIdentity own;
    if (int code = CheckStateFile(path_.view(), StateWriters::ServiceAndGroup); code != KRT_ERR_OK)
        return code;
    // Values may be secrets: a registry that has no file yet gets one that is its owner's
    // alone, whose mode the INI writer then keeps.
    (void)CreateOwnerOnlyFile(path_.view());
    bool written = false;
    try {
        written = IniWriteString(kSection, name, value, path_.text());
    } catch (const std::bad_alloc&) {
        written = false;
    }
    if (!written) {
        LOG_DIAGNOSTIC(u"KRT_ERR_INTERNAL\n");
        return KRT_ERR_INTERNAL;
    }
    return KRT_ERR_OK;
}

int RegistryStore::CheckCallerAccess(bool write) {
    // The service's own rights (the console's, or no logon) may do anything.
    if (host::impersonatedAccount() == nullptr)
        return KRT_ERR_OK;
    if (!havePath_)
        return KRT_ERR_INTERNAL;
    // Opening it, with the caller's rights, asks the system exactly what the file allows;
    // nothing is read or written.
    const host::OpenMode mode =
        (write ? host::OpenMode::writeExisting() : host::OpenMode::readOnly()).notFollowingLinks();
    std::unique_ptr<host::File> file;
    const int error = host::openFile(path_.view(), mode, host::Share::DenyNone, file);
    if (error == 0) {
        (void)file->close();
        return KRT_ERR_OK;
    }
    // A reader of a registry that has no file yet reads nothing, as anywhere else.
    if (error == ENOENT && !write)
        return KRT_ERR_OK;
    LOG_DIAGNOSTIC(u"Registry %s refused to %s\n", write ? u"write" : u"read",
                   host::ansiToWide(host::impersonatedAccount()->name).c_str());
    return KRT_ERR_PERMISSIONS;
}

int RegistryStore::ExpandReferences(WideString& text) {
    try {
        // A view into `text` itself, so `text` must not change until the final assignment. That
        // also leaves it untouched on the early returns.
        std::u16string_view rest = text.view();
        std::u16string result;
        // Flips at each "%". With A set to "x", "p%A%q" adds "p" as literal, looks up "A" and adds
        // "x", then the end adds "q".
        bool literal = true;
        for (size_t percent = rest.find(u'%'); percent != std::u16string_view::npos;
             percent = rest.find(u'%')) {
            const std::u16string_view part = rest.substr(0, percent);
            rest.remove_prefix(percent + 1);
            if (literal) {
                result += part;
            } else {
                const std::u16string name(part);
                WideString value;
                const int code = name.empty() ? KRT_ERR_NOTFOUND : GetValue(name.c_str(), value);
                if (code == KRT_ERR_OK) {
                    // Inserted as it stands: a "%" inside the value is not expanded again.
                    result += value.view();
                } else if (code != KRT_ERR_NOTFOUND) {
                    // Only a missing name may fall back to the environment; other failures end the
                    // expansion.
                    return code;
                } else {
                    // An environment name cannot hold "=": the variable "A" would answer
                    // for the name "A=B".
                    std::optional<std::string> variable;
                    if (!name.empty() && name.find(u'=') == std::u16string::npos)
                        variable = host::environmentVariable(host::wideToAnsi(name).c_str());
                    if (!variable)
                        return KRT_ERR_NOTFOUND;
                    result += host::ansiToWide(*variable);
                }
            }
            literal = !literal;
        }
        // Also reached after an unpaired "%", which is itself dropped: "50% off" becomes "50 off".
        result += rest;
        return text.assign(std::u16string_view(result)) == 0 ? KRT_ERR_OK : KRT_ERR_MEMORY;
    } catch (const std::bad_alloc&) {
        return KRT_ERR_MEMORY;
    }
}
