// vxqpkg: the maker's package tool. Makes signing keys, builds packages and bundles,
// signs files and checks their signatures as the service would, and writes feed indexes.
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
#include "host/system.h"
#include "host/text_encoding.h"
#include "krtlib/feed_index.h"
#include "krtlib/signatures.h"
#include "tools/dsa_keys.h"
#include "tools/ed25519_keys.h"
#include "tools/feed_writer.h"
#include "tools/file_signer.h"
#include "tools/package_builder.h"
#include "tools/tool_files.h"

namespace {

// The status of every command except a completed check, which returns the verification result from
// 0 to 4 instead.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// New keys: a 2048-bit p and a 256-bit q.
constexpr int kKeyBits = 2048;
constexpr int kSubgroupBits = 256;

constexpr char kUsage[] = R"(Usage: vxqpkg COMMAND [OPTIONS]

Commands:
  keygen --id ID --private KEY.pem --public KEY.pub [--type ed25519|dsa] [--force]
      Make a key pair: Ed25519 (the default) or DSA (2048-bit p, 256-bit q). The
      private key is written as PEM, readable by its owner only; the public key as the
      INI section [ID] that VXQKRT_KEYS and the built-in key files take: type=ed25519
      and key= (the 32-byte public key in hexadecimal), or p, q, g and y. Existing
      files are kept unless --force is given.
  build --header HEADER.xml --root DIR -o OUT.pkg
      Build a package: the KRTHeader document of HEADER.xml with a Files list made
      from DIR (each file with its SHASum and SHA256Sum), followed by a gzip-compressed
      tar archive of DIR's files and directories.
  bundle -o OUT.bundle [--name NAME] PACKAGE...
      Build a bundle of package files, kept in the given order under their base names.
      NAME (default "bundle") is the bundle document's Name.
  sign --key KEY.pem --id ID FILE [-o OUT]
      Sign FILE in the form of the key: its first line becomes ";EDSIG:ID:signature"
      (Ed25519 over the SHA-256 of the rest) or ";DSASIG:ID:r:s" (DSA over its SHA-1).
      An existing signature line is replaced. Without -o, FILE is replaced.
  check [--keys KEYS.ini] FILE
      Check FILE's signature as the service does, against the keys of KEYS.ini whose
      ids the built-in keys have ([KRTA], [KRTB], ...), or else against the built-in
      keys as replaced by $VXQKRT_KEYS. Prints the result and exits with it:
        0 valid, 1 no signature line, 2 no key with the signature's id,
        3 signature does not verify, 4 cannot open, 5 signature line is malformed,
        6 key has expired, 7 key is revoked
      Standard error names the signature's form, its key and the key's state (valid,
      expired, revoked, unknown).
  feed DIR --key KEY.pem --id ID [--expires SPAN] [--version N]
      Write DIR/vxqfeed.xml, the signed index of the feed in DIR: every *.pkg file
      directly in DIR (by name) with the Name, Version, Description, Dependencies,
      Languages and Platforms of its header, its size and its SHA-256. Signed in the
      form of the key, as sign signs. The version is one above that of the index it
      replaces (1 for the first) unless --version N (1 or more) sets it; it expires
      SPAN from now (an integer and s, m, h or d: 7d, the default, 12h, -1d). Prints
      "vxqfeed.xml: version N, M packages, expires YYYY-MM-DDTHH:MM:SSZ".

Exit status: 0 success, 1 failure, 2 usage error (check: the result above).
)";

// What parse found for one command. Options are keyed by their name with the dashes, as the
// command functions look them up.
struct Arguments {
    // A repeated option overwrites the earlier value, so the last one counts.
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    // The words that are not options, in the order given; bundle relies on that order.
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

// Sorts the words after the command into values, flags and files by the command's own grammar, so
// an option of another command is unknown here. Whether required options are present is left to
// haveAll.
bool parse(const std::vector<std::string>& words, const Grammar& grammar, Arguments& arguments,
           std::string& error) {
    bool optionsEnded = false;
    for (size_t i = 0; i < words.size(); ++i) {
        // A copy, because an alias may be replaced below; the error messages use words[i] to show
        // what the user typed.
        std::string word = words[i];
        if (optionsEnded || word.size() < 2 || word[0] != '-') {
            arguments.files.push_back(word);
        } else if (word == "--") {
            optionsEnded = true;
        } else {
            // The grammars list only "-o", so the long form is turned into it before any lookup
            // and the commands need to know one name.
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
                // The next word is taken as the value even if it starts with "-", and the index
                // moves past it.
                arguments.values[word] = words[++i];
            }
        }
    }
    return true;
}

// Checks that every option of `required` was given.
bool haveAll(const Arguments& arguments, const std::vector<std::string>& required,
             std::string& error) {
    // Only presence is checked: an option given with an empty value passes. The command functions
    // use at() for these options and rely on this check to keep it from throwing.
    for (const std::string& option : required) {
        if (arguments.values.count(option) == 0) {
            error = "missing " + option;
            return false;
        }
    }
    return true;
}

// Any stat failure counts as "does not exist", not only a missing file.
bool exists(const std::string& path) {
    host::FileStatus status;
    return host::fileSystem().stat(path, status) == 0;
}

// Makes the key pair of `type` with its public section for `id`.
bool makeKeyPair(const std::string& type, const std::string& id, std::string& pem, std::string& ini,
                 std::string& error) {
    PrivateKey key;
    const bool made =
        type == "dsa" ? generateDsaKey(kKeyBits, kSubgroupBits, key, error) &&
                            publicKeyIni(key, id, ini, error)
                      : generateEd25519Key(key, error) && ed25519PublicKeyIni(key, id, ini, error);
    return made && privateKeyPem(key, pem, error);
}

int keygen(const Arguments& arguments) {
    const std::string& id = arguments.values.at("--id");
    const std::string& privatePath = arguments.values.at("--private");
    const std::string& publicPath = arguments.values.at("--public");
    const bool force = arguments.flags.count("--force") != 0;
    auto typeOption = arguments.values.find("--type");
    const std::string type = typeOption == arguments.values.end() ? "ed25519" : typeOption->second;
    if (!isValidKeyId(id)) {
        return usageError("the key id '" + id + "' is empty or holds ':' or white space");
    }
    if (type != "ed25519" && type != "dsa") {
        return usageError("keygen: the key type '" + type + "' is neither ed25519 nor dsa");
    }
    if (!force) {
        for (const std::string& path : {privatePath, publicPath}) {
            if (exists(path)) {
                return failure("'" + path + "' exists; use --force to replace it");
            }
        }
    }
    std::string error;
    std::string pem;
    std::string ini;
    if (!makeKeyPair(type, id, pem, ini, error)) {
        wipeText(pem);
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

// Only -o is required, so --name is looked up with find, where at() would throw if it is missing.
int bundle(const Arguments& arguments) {
    auto name = arguments.values.find("--name");
    std::string error;
    if (!buildBundle(name == arguments.values.end() ? "bundle" : name->second, arguments.files,
                     arguments.values.at("-o"), error)) {
        return failure(error);
    }
    return kExitOk;
}

// front() needs at least one file, which the command table guarantees with its minimum of 1.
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

// The keys `check` takes: those of --keys whose ids the built-in keys have, else the
// trusted keys. Answers 0 or the exit status of a failure.
int checkKeys(const Arguments& arguments, KeySet& keys) {
    auto keyFile = arguments.values.find("--keys");
    if (keyFile == arguments.values.end()) {
        return addTrustedKeys(keys) == StatusCode::Ok ? kExitOk : failure("out of memory");
    }
    const std::string& path = keyFile->second;
    if (!exists(path)) {
        return failure("cannot open '" + path + "'");
    }
    for (const char* const* id = builtInKeyIds(); *id != nullptr; ++id) {
        const KeyRead read = readTrustedKey(path.c_str(), *id, keys);
        if (read == KeyRead::OutOfMemory) {
            return failure("out of memory");
        }
        if (read == KeyRead::Refused) {
            std::fprintf(stderr, "vxqpkg: warning: section [%s] of '%s' is no usable key\n", *id,
                         path.c_str());
        }
    }
    if (keys.total() == 0) {
        std::fprintf(stderr, "vxqpkg: warning: '%s' holds no complete key of a built-in id\n",
                     path.c_str());
    }
    return kExitOk;
}

int check(const Arguments& arguments) {
    KeySet keys;
    if (int status = checkKeys(arguments, keys); status != kExitOk) {
        return status;
    }
    SignatureReport report;
    const int result =
        checkSignedFile(arguments.files.front().c_str(), keys, SignaturePolicy(), report);
    std::printf("%d %s\n", result, signatureCheckMeaning(result));
    if (report.form != SignatureForm::None) {
        std::fprintf(stderr, "vxqpkg: %s signature, key %s: %s\n", signatureFormName(report.form),
                     report.keyId.empty()         ? "(none)"
                     : isValidKeyId(report.keyId) ? report.keyId.c_str()
                                                  : "(not a key id)",
                     keyStateName(report.keyState));
    }
    return result;
}

int feed(const Arguments& arguments) {
    FeedOptions options;
    options.directory = arguments.files.front();
    options.keyPath = arguments.values.at("--key");
    options.keyId = arguments.values.at("--id");
    options.now = host::utcSeconds();
    if (auto expires = arguments.values.find("--expires"); expires != arguments.values.end()) {
        const std::optional<int64_t> span = parseSpan(expires->second);
        if (!span) {
            return usageError("feed: --expires '" + expires->second +
                              "' is not a span such as 7d, 12h or -1d");
        }
        options.expiresIn = *span;
    }
    if (auto version = arguments.values.find("--version"); version != arguments.values.end()) {
        options.version = ParseFeedVersion(host::ansiToWide(version->second));
        if (!options.version) {
            return usageError("feed: --version '" + version->second +
                              "' is not a number from 1 to 9223372036854775807");
        }
    }
    FeedSummary summary;
    std::string error;
    if (!writeFeed(options, summary, error)) {
        return failure(error);
    }
    std::printf("vxqfeed.xml: version %llu, %llu packages, expires %s\n",
                static_cast<unsigned long long>(summary.version),
                static_cast<unsigned long long>(summary.packages),
                FeedTimeText(summary.expires).c_str());
    return kExitOk;
}

// One row of the command table. run checks the words against it before calling the function, so
// the functions can take required options and file counts for granted.
struct Command {
    const char* name;
    Grammar grammar;
    std::vector<std::string> required;
    size_t minFiles;
    // Inclusive; SIZE_MAX stands for no limit, and 0 refuses every file argument.
    size_t maxFiles;
    int (*run)(const Arguments&);
};

const std::vector<Command>& commands() {
    static const std::vector<Command> table = {
        {"keygen",
         {{"--id", "--private", "--public", "--type"}, {"--force"}},
         {"--id", "--private", "--public"},
         0,
         0,
         keygen},
        {"build", {{"--header", "--root", "-o"}, {}}, {"--header", "--root", "-o"}, 0, 0, build},
        {"bundle", {{"-o", "--name"}, {}}, {"-o"}, 1, SIZE_MAX, bundle},
        {"sign", {{"--key", "--id", "-o"}, {}}, {"--key", "--id"}, 1, 1, sign},
        {"check", {{"--keys"}, {}}, {}, 1, 1, check},
        {"feed", {{"--key", "--id", "--expires", "--version"}, {}}, {"--key", "--id"}, 1, 1, feed},
    };
    return table;
}

int run(const std::vector<std::string>& words) {
    // Help works anywhere before "--", even without a valid command.
    for (const std::string& word : words) {
        if (word == "--help" || word == "-h") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        }
        if (word == "--") {
            break;
        }
    }
    // Must come before the loop, which reads the first word.
    if (words.empty()) {
        return usageError("no command given");
    }
    for (const Command& command : commands()) {
        // The command has to be the first word, in exact case; an option placed before it is
        // reported as an unknown command.
        if (words.front() != command.name) {
            continue;
        }
        Arguments arguments;
        std::string error;
        // haveAll runs only when parse succeeded, so the message is that of the first problem
        // found.
        if (!parse(std::vector<std::string>(words.begin() + 1, words.end()), command.grammar,
                   arguments, error) ||
            !haveAll(arguments, command.required, error)) {
            return usageError(command.name + std::string(": ") + error);
        }
        if (arguments.files.size() < command.minFiles) {
            return usageError(command.name + std::string(": no file given"));
        }
        // Names the first file too many: for sign with files a and b the maximum is 1, so
        // files[1], "b", is shown.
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
    // Output is flushed while the foundation is still up; run has returned, so the objects it made
    // are gone before the foundation stops.
    std::fflush(stdout);
    FoundationStop();
    return status;
}
