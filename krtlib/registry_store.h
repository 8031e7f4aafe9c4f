// RegistryStore: the private registry, named values that packages and their scripts
// share, kept in section "hkey_local_machine" of "vxqkrtreg.ini" in the Windows
// directory.
//
// A value name is the INI key: names compare ignoring case and may contain backslashes,
// but no "=", no line break and no blanks at either end. A value is one line; blanks
// at its ends are dropped when it is read. Values are never deleted here; an empty
// value is a value. "%NAME%" references in texts resolve against the registry first
// and the process environment second.
//
// The file is the service's own (state_files.h): it is read and written with the
// service's rights, created readable by its owner only, and refused when somebody else
// could have written it (its group may, which is how an administrator grants `setreg`).
// A logged-on caller may read or write values exactly when its own rights may read or
// write the file (CheckCallerAccess).
//
// While a store exists it holds one use of the foundation, which keeps the INI cache
// (and so the values written through it) alive.
//
// Thread safety: one store is used by one thread at a time; stores in several threads
// or processes share the file through the INI cache, which serialises access and
// reloads the file when another process changed it.
#pragma once

#include "common/object.h"
#include "common/wide_string.h"

class RegistryStore : public Object {
  public:
    // Takes one use of the foundation and names the registry file. When the name cannot
    // be built, every GetValue answers KRT_ERR_NOTFOUND and every SetValue
    // KRT_ERR_INTERNAL.
    RegistryStore();
    // Gives back the use of the foundation.
    ~RegistryStore() override;
    RegistryStore(const RegistryStore&) = delete;
    RegistryStore& operator=(const RegistryStore&) = delete;

    // Reads the value of `name`. Success: 0 with the value (blanks at its ends dropped)
    // in `value`. Failure: KRT_ERR_NOTFOUND when the name has no value (or holds the
    // default marker, or the file is missing or unreadable), KRT_ERR_ARGUMENT for a
    // null name, KRT_ERR_PERMISSIONS when the file is not the service's own (logged),
    // KRT_ERR_MEMORY; `value` is then unchanged.
    [[nodiscard]] int GetValue(const char16_t* name, WideString& value);

    // Stores `value` under `name` and writes the file. Success: 0. Failure:
    // KRT_ERR_ARGUMENT for a null value, or a name that is null or empty, contains "="
    // or a line break, or has blanks at either end, or a value with a line break (they
    // would change other entries of the file); KRT_ERR_INTERNAL, logged, when the file
    // cannot be written (the value stays in the cache until the file is reloaded);
    // KRT_ERR_PERMISSIONS when the file is not the service's own (logged).
    [[nodiscard]] int SetValue(const char16_t* name, const char16_t* value);

    // Whether the account the calling thread impersonates may read (`write` false) or
    // write the values: exactly when its own rights may open the registry file so. 0; also
    // for the service's own rights, and for a reader while there is no file;
    // KRT_ERR_PERMISSIONS (logged) when refused.
    [[nodiscard]] int CheckCallerAccess(bool write);

    // Replaces each "%NAME%" in `text` with the registry's value of NAME or, when it
    // has none, with the environment variable NAME (an empty variable counts). The text
    // alternates literal parts and names at each "%"; whatever follows the last "%" is
    // kept as it is. Success: 0 with the text expanded (unchanged when it has no "%").
    // Failure: KRT_ERR_NOTFOUND when a name is found in neither place ("%%" names the
    // empty name, which never is), KRT_ERR_MEMORY; the text is then unchanged.
    [[nodiscard]] int ExpandReferences(WideString& text);

  private:
    bool started_ = false;
    bool havePath_ = false;
    WideString path_;
};
