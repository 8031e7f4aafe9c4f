// INI files: sections in square brackets and "key=value" lines.
//
// Every settings file of the system is read and written here. Each file is loaded once
// into a process-wide cache and loaded again when it changes on disk (its modification
// time advances, or another file has been put in its place), so several processes can
// share a file: a change written by one is seen by the others on their next read.
// After every change the whole file is written back: UTF-16LE with a byte order mark,
// sections and keys in ascending order of their lower-cased names, section names
// lower-cased, comments not kept. A file is read as UTF-16LE when it starts with a
// byte order mark, else as text in the ANSI code page.
//
// A write goes to "<file>.new", which is then renamed over the file, so a reader sees
// the old file or the new one, never half of one; the new file and the rename are forced
// to the disk, so that a written change survives a power cut. Writers of one file, in any
// process, take turns through the lock file "<file>.lck" (there while a writer holds it),
// and each reads the file anew under that lock before it changes it, so no writer's
// change is lost.
//
// Sections and keys match ignoring case. The path is the cache key exactly as the
// caller spells it. An empty or null path makes every operation answer 0 (false)
// without effect. A missing or unreadable file reads as empty.
//
// Thread safety: all operations may be called from any thread; one critical section
// serialises them, file access included.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Reads a value or a name list into `buffer` of `size` characters.
// With a section and a key: the value (leading blanks skipped), or `defaultValue` when
// it is missing, cut at a carriage return or line feed, trailing blanks removed, and
// cut to size - 1 characters; answers its length.
// With no key (or no section): the key names of the section as they are written (or
// the lower-cased names of all sections), in ascending order, each followed by a zero,
// with one more zero at the end; answers the characters stored without that last
// zero. A name list that would be empty holds `defaultValue` alone (nothing when the
// default is empty). When the buffer is too small the last name is cut, the buffer
// ends with two zeros and the answer is size - 2.
uint32_t IniGetString(const char16_t* section, const char16_t* key, const char16_t* defaultValue,
                      char16_t* buffer, uint32_t size, const char16_t* path);
uint32_t IniGetString(const char* section, const char* key, const char* defaultValue, char* buffer,
                      uint32_t size, const char* path);

// The same data as one string: a value; key names joined with "="; section names
// joined with "]"; blanks at both ends removed. Answers the length before trimming.
uint32_t IniGetString(const char16_t* section, const char16_t* key, const char16_t* defaultValue,
                      std::u16string& result, const char16_t* path);
uint32_t IniGetString(const char* section, const char* key, const char* defaultValue,
                      std::string& result, const char* path);

// With a section and a key: the value (or the default) split at each ";" and appended
// to `result`. With no key or no section: the name list appended to `result`. Answers
// the length of the items joined with ";".
uint32_t IniGetList(const char16_t* section, const char16_t* key, const char16_t* defaultValue,
                    std::vector<std::u16string>& result, const char16_t* path);
uint32_t IniGetList(const char* section, const char* key, const char* defaultValue,
                    std::vector<std::string>& result, const char* path);

// The values of the keys of `section` in INI text `bytes` held in memory (ANSI, or
// UTF-16LE after its byte order mark), read by the same rules as a file, blanks at both
// ends removed, in the order of the lower-cased key names. No file and no cache are
// involved: what was checked is exactly what is read. Empty for a missing section.
std::vector<std::string> IniSectionValues(std::string_view bytes, const char* section);

// The value read as an integer: "-" and a digit give minus the decimal number that
// follows, a leading digit gives the decimal number at the start, anything else
// (an empty or missing value, "+5", letters) gives `defaultValue`.
int IniGetInt(const char16_t* section, const char16_t* key, int defaultValue, const char16_t* path);
int IniGetInt(const char* section, const char* key, int defaultValue, const char* path);

// Changes the file and writes it back. With a value: sets the key (no write when the
// value is unchanged). With no value: deletes the key. With no key: deletes the
// section. With no section: writes the cached file out. Answers true on success;
// when the file cannot be written, or its lock file not taken within 10 seconds, it
// answers false and the change stays in the cache until the file changes on disk or a
// later write succeeds.
bool IniWriteString(const char16_t* section, const char16_t* key, const char16_t* value,
                    const char16_t* path);
bool IniWriteString(const char* section, const char* key, const char* value, const char* path);

// IniWriteString of the value printed as a decimal number.
bool IniWriteInt(const char16_t* section, const char16_t* key, int value, const char16_t* path);
bool IniWriteInt(const char* section, const char* key, int value, const char* path);

// Drops every cached file. Called when the last user of the foundation stops.
void IniCacheClear();
