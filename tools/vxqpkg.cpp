// vxqpkg: the maker's package tool. Makes signing keys, builds packages and bundles,
// signs files and checks their signatures as the service would.
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/foundation.h"
#include "host/file_replacement.h"
#include "krtlib/signatures.h"
#include "tools/dsa_keys.h"
#include "tools/file_signer.h"
#include "tools/package_builder.h"
#include "tools/tool_files.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// New keys: a 2048-bit p and a 256-bit q.
constexpr int kKeyBits = 2048;
constexpr int kSubgroupBits = 256;

constexpr char kUsage[] = R"(Usage: vxqpkg COMMAND [OPTIONS]

Commands:
  keygen --id ID --private KEY.pem --public KEY.pub [--force]
      Make a DSA key pair (2048-bit p, 256-bit q). The private key is written as PEM,
      readable by its owner only; the public key as the INI section [ID] with p, q, g
      and y in hexadecimal, the form VXQKRT_KEYS and the built-in key files take.
      Existing files are kept unless --force is given.
  build --header HEADER.xml --root DIR -o OUT.pkg
      Build a package: the KRTHeader document of HEADER.xml with a Files list made
      from DIR, followed by a gzip-compressed tar archive of DIR's files and
      directories.
  bundle -o OUT.bundle [--name NAME] PACKAGE...
      Build a bundle of package files, kept in the given order under their base names.
      NAME (default "bundle") is the bundle document's Name.
  sign --key KEY.pem --id ID FILE [-o OUT]
      Sign FILE: its first line becomes ";DSASIG:ID:r:s" over the SHA-1 of the rest.
      An existing signature line is replaced. Without -o, FILE is replaced.
  check [--keys KEYS.ini] FILE
      Check FILE's signature as the service does, against the keys [KRTA] and [KRTB]
      of KEYS.ini, or else against the built-in keys as replaced by $VXQKRT_KEYS.
      Prints the result and exits with it:
        0 valid, 1 no signature line, 2 no key with the signature's id,
        3 signature does not verify, 4 cannot open

Exit status: 0 success, 1 failure, 2 usage error (check: the result above).
)";

struct Arguments {
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    std::vector<std::string> files;
};

// The set of options one command takes: those followed by a value, and flags.
struct Grammar {
    std::set<std::string> valued;
    std::set<std::string> flags;
};

int usageError(const std::string& message) {
    std::fprintf(stderr, "vxqpkg: %s\nTry 'vxqpkg --help'.\n", message.c_str());
    return kExitUsage;
}

int failure(const std::string& message) {
    std::fprintf(stderr, "vxqpkg: %s\n", message.c_str());
    return kExitFailure;
}

bool parse(const std::vector<std::string>& words, const Grammar& grammar, Arguments& arguments,
           std::string& error) {
    bool optionsEnded = false;
    for (size_t i = 0; i < words.size(); ++i) {
        std::string word = words[i];
        if (optionsEnded || word.size() < 2 || word[0] != '-') {
            arguments.files.push_back(word);
        } else if (word == "--") {
            optionsEnded = true;
        } else {
            if (word == "--output") {
                word = "-o";
            }
            if (grammar.flags.count(word) != 0) {
                arguments.flags.insert(word);
            } else if (grammar.valued.count(word) == 0) {
                error = "unknown option '" + words[i] + "'";
                return false;
            } else if (i + 1 == words.size()) {
                error = "option '" + words[i] + "' needs a value";
                return false;
            } else {
                arguments.values[word] = words[++i];
            }
        }
    }
    return true;
}

// Checks that every option of `required` was given.
bool haveAll(const Arguments& arguments, const std::vector<std::string>& required,
             std::string& error) {
    for (const std::string& option : required) {
        if (arguments.values.count(option) == 0) {
            error = "missing " + option;
            return false;
        }
    }
    return true;
}

bool exists(const std::string& path) {
    host::FileStatus status;
    return host::fileSystem().stat(path, status) == 0;
}

int keygen(const Arguments& arguments) {
    const std::string& id = arguments.values.at("--id");
    const std::string& privatePath = arguments.values.at("--private");
    const std::string& publicPath = arguments.values.at("--public");
    const bool force = arguments.flags.count("--force") != 0;
    if (!isValidKeyId(id)) {
        return usageError("the key id '" + id + "' is empty or holds ':' or white space");
    }
    if (!force) {
        for (const std::string& path : {privatePath, publicPath}) {
            if (exists(path)) {
                return failure("'" + path + "' exists; use --force to replace it");
            }
        }
    }
    std::string error;
    DsaKey key;
    std::string pem;
    std::string ini;
    if (!generateDsaKey(kKeyBits, kSubgroupBits, key, error) ||
        !publicKeyIni(key, id, ini, error) || !privateKeyPem(key, pem, error)) {
        return failure(error);
    }
    // Both keys are written beside their places first and put there only when both
    // are complete, so a failure never costs the keys that were there before. Each key
    // reaches the disk before it takes its place.
    host::FileReplacement privateKey(host::Durability::File);
    host::FileReplacement publicKey(host::Durability::File);
    // Created owner-only from the start, so nobody else can ever open the key.
    int rc = privateKey.beginHostPath(privatePath, 0600);
    if (rc == 0) {
        rc = privateKey.write(pem);
    }
    wipeText(pem);
    if (rc != 0 || (rc = privateKey.finish()) != 0) {
        return failure("cannot write '" + privatePath + "': " + errorText(rc));
    }
    if ((rc = publicKey.beginHostPath(publicPath, 0666)) != 0) {
        return failure("cannot create '" + publicPath + ".new': " + errorText(rc));
    }
    if ((rc = publicKey.write(ini)) != 0 || (rc = publicKey.finish()) != 0) {
        return failure("cannot write '" + publicPath + "': " + errorText(rc));
    }
    if ((rc = privateKey.commit()) != 0) {
        return failure("cannot write '" + privatePath + "': " + errorText(rc));
    }
    if ((rc = publicKey.commit()) != 0) {
        return failure("cannot write '" + publicPath + "': " + errorText(rc));
    }
    return kExitOk;
}

int build(const Arguments& arguments) {
    std::string error;
    if (!buildPackage(arguments.values.at("--header"), arguments.values.at("--root"),
                      arguments.values.at("-o"), error)) {
        return failure(error);
    }
    return kExitOk;
}

int bundle(const Arguments& arguments) {
    auto name = arguments.values.find("--name");
    std::string error;
    if (!buildBundle(name == arguments.values.end() ? "bundle" : name->second, arguments.files,
                     arguments.values.at("-o"), error)) {
        return failure(error);
    }
    return kExitOk;
}

int sign(const Arguments& arguments) {
    auto out = arguments.values.find("-o");
    std::string error;
    if (!signFile(arguments.values.at("--key"), arguments.values.at("--id"),
                  arguments.files.front(), out == arguments.values.end() ? "" : out->second,
                  error)) {
        return failure(error);
    }
    return kExitOk;
}

int check(const Arguments& arguments) {
    static const char* const meanings[] = {"valid", "no signature line",
                                           "no key with the signature's id",
                                           "signature does not verify", "cannot open"};
    KeySet keys;
    auto keyFile = arguments.values.find("--keys");
    if (keyFile != arguments.values.end()) {
        const std::string& path = keyFile->second;
        if (!exists(path)) {
            return failure("cannot open '" + path + "'");
        }
        for (const char* id : {"KRTA", "KRTB"}) {
            std::optional<DsaPublicKey> key = readPublicKey(path.c_str(), id);
            if (key && keys.add(*key) != StatusCode::Ok) {
                return failure("out of memory");
            }
        }
        if (keys.count() == 0) {
            std::fprintf(stderr, "vxqpkg: warning: '%s' holds no complete [KRTA] or [KRTB] key\n",
                         path.c_str());
        }
    } else if (addTrustedKeys(keys) != StatusCode::Ok) {
        return failure("out of memory");
    }
    int result = verifySignedFile(arguments.files.front().c_str(), keys);
    std::printf("%d %s\n", result, meanings[result]);
    return result;
}

struct Command {
    const char* name;
    Grammar grammar;
    std::vector<std::string> required;
    size_t minFiles;
    size_t maxFiles;
    int (*run)(const Arguments&);
};

const std::vector<Command>& commands() {
    static const std::vector<Command> table = {
        {"keygen",
         {{"--id", "--private", "--public"}, {"--force"}},
         {"--id", "--private", "--public"},
         0,
         0,
         keygen},
        {"build", {{"--header", "--root", "-o"}, {}}, {"--header", "--root", "-o"}, 0, 0, build},
        {"bundle", {{"-o", "--name"}, {}}, {"-o"}, 1, SIZE_MAX, bundle},
        {"sign", {{"--key", "--id", "-o"}, {}}, {"--key", "--id"}, 1, 1, sign},
        {"check", {{"--keys"}, {}}, {}, 1, 1, check},
    };
    return table;
}

int run(const std::vector<std::string>& words) {
    for (const std::string& word : words) {
        if (word == "--help" || word == "-h") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        }
        if (word == "--") {
            break;
        }
    }
    if (words.empty()) {
        return usageError("no command given");
    }
    for (const Command& command : commands()) {
        if (words.front() != command.name) {
            continue;
        }
        Arguments arguments;
        std::string error;
        if (!parse(std::vector<std::string>(words.begin() + 1, words.end()), command.grammar,
                   arguments, error) ||
            !haveAll(arguments, command.required, error)) {
            return usageError(command.name + std::string(": ") + error);
        }
        if (arguments.files.size() < command.minFiles) {
            return usageError(command.name + std::string(": no file given"));
        }
        if (arguments.files.size() > command.maxFiles) {
            return usageError(command.name + std::string(": unexpected argument '") +
                              arguments.files[command.maxFiles] + "'");
        }
        return command.run(arguments);
    }
    return usageError("unknown command '" + words.front() + "'");
}

}  // namespace

int main(int argc, char** argv) {
    (void)FoundationStart();
    int status = run(std::vector<std::string>(argv + 1, argv + argc));
    std::fflush(stdout);
    FoundationStop();
    return status;
}
