// The message-table resource of vxqkrtd.exe: the event log reads each event's text from
// it, so it must hold every event in every language exactly as the service's own table.
#include <windows.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "host/text_encoding.h"
#include "krtservice/message_table.h"

namespace {

// The built vxqkrtd.exe; VXQKRT_TEST_BIN is the build directory as the host names it.
std::wstring programPath() {
    const char* bin = std::getenv("VXQKRT_TEST_BIN");
    std::string path = bin == nullptr ? "" : bin;
    if (!path.empty() && path[0] == '/')
        path = "Z:" + path;
    path += "/krtservice/vxqkrtd.exe";
    const std::u16string wide = host::ansiToWide(path);
    return std::wstring(wide.begin(), wide.end());
}

std::string resourceText(HMODULE module, uint32_t id, uint16_t language) {
    wchar_t* text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                           FORMAT_MESSAGE_IGNORE_INSERTS,
                       module, id, language, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    if (length == 0)
        return "(none: error " + std::to_string(GetLastError()) + ")";
    const std::string narrow =
        host::wideToAnsi(std::u16string_view(reinterpret_cast<const char16_t*>(text), length));
    LocalFree(text);
    return narrow;
}

TEST(MessageResource, HoldsEveryEventInEveryLanguageAsTheTable) {
    const std::wstring path = programPath();
    const std::unique_ptr<std::remove_pointer_t<HMODULE>, decltype(&FreeLibrary)> module(
        LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE), &FreeLibrary);
    ASSERT_NE(module, nullptr) << "cannot load " << GetLastError();
    ASSERT_EQ(messageLanguages().size(), 20u);
    for (const uint16_t language : messageLanguages()) {
        for (const uint32_t id : messageIdentifiers()) {
            EXPECT_EQ(resourceText(module.get(), id, language), messageText(id, language))
                << std::hex << "message 0x" << id << " language 0x" << language;
        }
    }
}

}  // namespace
