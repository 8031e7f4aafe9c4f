// Windows command lines split into words, the same on every host.
#include <string>
#include <vector>

#include "host/process.h"

namespace host {
namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

std::vector<std::string> splitCommandLine(std::string_view commandLine) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;  // also true for a word that so far is only an empty quote
    bool quoted = false;
    size_t i = 0;
    while (i < commandLine.size()) {
        const char c = commandLine[i];
        if (isBlank(c) && !quoted) {
            if (inWord) {
                words.push_back(std::move(word));
                word.clear();
                inWord = false;
            }
            ++i;
            continue;
        }
        inWord = true;
        if (c == '\\') {
            size_t end = i;
            while (end < commandLine.size() && commandLine[end] == '\\') {
                ++end;
            }
            const size_t count = end - i;
            if (end < commandLine.size() && commandLine[end] == '"') {
                word.append(count / 2, '\\');
                if (count % 2 == 1) {
                    word += '"';
                    ++end;  // the escaped quote is used up; an even run leaves it to group
                }
            } else {
                word.append(count, '\\');
            }
            i = end;
        } else if (c == '"') {
            quoted = !quoted;
            ++i;
        } else {
            word += c;
            ++i;
        }
    }
    if (inWord) {
        words.push_back(std::move(word));
    }
    return words;
}

}  // namespace host
