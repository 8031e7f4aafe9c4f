// Fuzz target: INI files, as each settings file of the system is read. The input is one
// file, read as the private registry "vxqkrtreg.ini" (values and references), and through
// the readers of the network switches, the proxy settings, a key file of $VXQKRT_KEYS and
// the exemption file's networks; every section, key and value is listed through the
// generic readers. Then a value is set as setreg sets it, which writes the file back,
// and every other value must read as before.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/ini_file.h"
#include "common/lower_case.h"
#include "common/network_layer.h"
#include "common/network_settings.h"
#include "common/wide_string.h"
#include "fuzz/fuzz_support.h"
#include "krtlib/daemon_settings.h"
#include "krtlib/registry_store.h"
#include "krtlib/result_codes.h"
#include "krtlib/signatures.h"

namespace {

const char16_t kRegistryPath[] = u"C:\\WINDOWS\\vxqkrtreg.ini";
const char16_t kSection[] = u"hkey_local_machine";
const char16_t kNewName[] = u"fuzz\\new value";

using Values = std::map<std::pair<std::u16string, std::u16string>, std::u16string>;

// Whether the readers can name `name`: they take zero-terminated names, so a name with a
// zero inside (which a file may hold) stands for a shorter one.
bool nameable(const std::u16string& name) {
    return name.find(u'\0') == std::u16string::npos;
}

// Every section, key and value of the file, through the wide readers.
Values readAll(const char16_t* path) {
    Values values;
    std::vector<std::u16string> sections;
    (void)IniGetList(nullptr, nullptr, u"", sections, path);
    for (const std::u16string& section : sections) {
        if (!nameable(section))
            continue;
        std::vector<std::u16string> keys;
        (void)IniGetList(section.c_str(), nullptr, u"", keys, path);
        for (const std::u16string& key : keys) {
            if (!nameable(key))
                continue;
            char16_t buffer[300];
            (void)IniGetString(section.c_str(), key.c_str(), u"", buffer, 300, path);
            (void)IniGetInt(section.c_str(), key.c_str(), 7, path);
            std::vector<std::u16string> items;
            (void)IniGetList(section.c_str(), key.c_str(), u"", items, path);
            std::u16string value;
            (void)IniGetString(section.c_str(), key.c_str(), u"", value, path);
            values[{section, key}] = value;
        }
    }
    // Name lists cut short by a small buffer.
    char16_t small[24];
    (void)IniGetString(nullptr, nullptr, u"", small, 24, path);
    (void)IniGetString(kSection, nullptr, u"", small, 24, path);
    return values;
}

std::string readHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The readers of the settings files, each on the input.
void readSettings(const std::string& hostPath) {
    const std::string path = fuzz::windowsPath(hostPath);
    (void)readProxySettings(path.c_str());
    (void)readNetworkSettings(path.c_str());
    (void)readPublicKey(path.c_str(), "KRTA");
    KeySet keys;
    (void)readTrustedKey(path.c_str(), "KRTB", keys);
    (void)readSignaturePolicy(path.c_str());
    if (NetworkLayer::start(path.c_str()) == 0) {
        for (const std::string& value : IniSectionValues(readHostFile(hostPath), "networks"))
            (void)parseAddress(value.c_str());
        (void)NetworkLayer::stop();
    }
}

// Reads the registry's values and expands the references in each.
void readRegistry(RegistryStore& registry, const Values& values) {
    for (const auto& [place, value] : values) {
        if (place.first != kSection)
            continue;
        WideString read;
        (void)registry.GetValue(place.second.c_str(), read);
        WideString text;
        if (text.assign(value.c_str()) == 0)
            (void)registry.ExpandReferences(text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string registryFile = fuzz::hostPath("drive_c/WINDOWS/vxqkrtreg.ini");
    static const std::string settingsFile = fuzz::hostPath("settings.ini");
    const std::string_view input = fuzz::asText(data, size);
    fuzz::writeHostFile(registryFile, input);
    fuzz::writeHostFile(settingsFile, input);
    IniCacheClear();
    readSettings(settingsFile);
    RegistryStore registry;
    Values before = readAll(kRegistryPath);
    readRegistry(registry, before);
    if (registry.SetValue(kNewName, u"1") != KRT_ERR_OK)
        return 0;
    IniCacheClear();
    Values after = readAll(kRegistryPath);
    // The new value is there; everything else is as it was.
    WideString value;
    if (registry.GetValue(kNewName, value) != KRT_ERR_OK ||
        std::u16string_view(value.text()) != u"1") {
        std::fprintf(stderr, "the value set does not read back\n");
        std::abort();
    }
    for (auto* values : {&before, &after}) {
        for (auto it = values->begin(); it != values->end();) {
            const bool setHere = it->first.first == kSection &&
                                 equalIgnoringCase<char16_t>(it->first.second, kNewName);
            it = setHere ? values->erase(it) : std::next(it);
        }
    }
    if (before != after) {
        std::fprintf(stderr, "writing the file back changed other values (%zu before, %zu after)\n",
                     before.size(), after.size());
        std::abort();
    }
    return 0;
}
