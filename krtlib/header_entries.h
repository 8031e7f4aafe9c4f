// The records a PackageHeader hands out for the entries of its lists (Files,
// Dependencies, Languages), and the owning lists that collect them.
//
// A list adopts each record appended to it and deletes it with itself; records keep
// the document order of the entries they were read from.
// Thread safety: none; a record or list shared between threads needs its owner's lock.
#pragma once

#include <cstdint>

#include "common/object.h"
#include "common/pointer_list.h"
#include "common/wide_string.h"

// One entry of Files: the file's path, its mode (0 when the header gives none) and the
// sums of its content: the SHA-1 file sum (SHASum) and the SHA-256 one (SHA256Sum, 64
// lower-case hex digits), each empty when the header gives none.
struct FileEntry : public Object {
    // The bits of a mode that give the kind of file, and those bits of a directory.
    static constexpr uint32_t kTypeBits = 0xF000;
    static constexpr uint32_t kDirectoryType = 0x4000;

    WideString Name;
    int32_t Mode = 0;
    WideString SHASum;
    WideString SHA256Sum;
};

// One entry of Dependencies: the package needed, the version it must have (an empty
// version compares as 0, so it is met only by versions compatible with 0) and whether it
// is a slave dependency.
struct DependencyEntry : public Object {
    WideString Name;
    WideString Version;
    bool Slave = false;
};

// One entry of Languages: this package is the language pack in LangTag for the package
// Name at Version (empty: any).
struct LanguageEntry : public Object {
    WideString LangTag;
    WideString Name;
    WideString Version;
};

using FileEntryList = OwningPointerList<FileEntry>;
using DependencyEntryList = OwningPointerList<DependencyEntry>;
using LanguageEntryList = OwningPointerList<LanguageEntry>;
