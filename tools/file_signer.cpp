/*
 * Signs a file by putting a line ";DSASIG:id:r:s" in front of its content. signFile drives the
 * steps on one open input, whose position they share: findContent skips an earlier signature line,
 * digestRest reads from there to the end, and writeSigned goes back to the same offset to copy
 * what was digested. Signing again therefore replaces the signature instead of stacking a second
 * one. Signing in place writes a temporary file first and renames it over the input.
 */
#include "tools/file_signer.h"

#include <cctype>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/sha1_digest.h"
#include "host/file_system.h"
#include "tools/byte_sink.h"
#include "tools/dsa_keys.h"
#include "tools/tool_files.h"

namespace {

// A verifier reads at most this much of the first line.
constexpr size_t kFirstLineLimit = 1023;
constexpr size_t kDigestSize = 20;

// Always returns false, so that callers can return its result directly.
bool readFailed(const std::string& path, int rc, std::string& error) {
    error = "cannot read '" + path + "': " + errorText(rc);
    return false;
}

// Where the signed content starts: after the first line when it holds a signature, else
// at the beginning. Leaves the file there.
bool findContent(host::File& file, const std::string& path, int64_t& offset, std::string& error) {
    std::vector<char> head(kFirstLineLimit);
    size_t got = 0;
    // A read may deliver less than asked for; only a count of zero means the end of the file.
    while (got < head.size()) {
        size_t count = 0;
        int rc = file.read(head.data() + got, head.size() - got, count);
        if (rc != 0) {
            return readFailed(path, rc, error);
        }
        if (count == 0) {
            break;
        }
        got += count;
    }
    std::string_view first(head.data(), got);
    size_t lineEnd = first.find('\n');
    // The newline belongs to the line: in ";DSASIG:k:1:2\nabc" it is at 13, so the content starts
    // at 14. Without a newline, all bytes read count as the line.
    lineEnd = lineEnd == std::string_view::npos ? got : lineEnd + 1;
    // The verifier reads the line as text, up to a zero byte.
    std::string_view line = first.substr(0, lineEnd);
    line = line.substr(0, line.find('\0'));
    offset = line.find("DSASIG") == std::string_view::npos ? 0 : static_cast<int64_t>(lineEnd);
    // The read above went past the line, so the position has to be set even when the offset is 0.
    int rc = file.seek(offset, host::Whence::Begin, nullptr);
    return rc == 0 || readFailed(path, rc, error);
}

// The SHA-1 of the rest of the file as 20 bytes.
bool digestRest(host::File& file, const std::string& path, unsigned char* digest,
                std::string& error) {
    Sha1Digest sha;
    char buffer[64 * 1024];
    for (;;) {
        size_t count = 0;
        int rc = file.read(buffer, sizeof buffer, count);
        if (rc != 0) {
            return readFailed(path, rc, error);
        }
        if (count == 0) {
            break;
        }
        sha.update(buffer, static_cast<std::ptrdiff_t>(count));
    }
    NarrowString hex = sha.hexDigest();
    // The loop below reads 40 characters without further checks and relies on this length.
    if (hex.length() != 2 * static_cast<int>(kDigestSize)) {
        error = "cannot compute the digest of '" + path + "'";
        return false;
    }
    // The digest's hex text is lower-case, two digits per byte.
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (size_t i = 0; i < kDigestSize; ++i) {
        // "a7" becomes 10 * 16 + 7 = 167.
        digest[i] = static_cast<unsigned char>(nibble(hex.view()[2 * i]) * 16 +
                                               nibble(hex.view()[2 * i + 1]));
    }
    return true;
}

bool writeSigned(host::File& in, const std::string& inPath, int64_t offset, const std::string& line,
                 const std::string& target, std::string& error) {
    std::unique_ptr<host::File> out;
    if (!createForWriting(target, out, error)) {
        return false;
    }
    FileSink sink(*out);
    int rc = sink.write(line.data(), line.size());
    if (rc != 0) {
        error = "cannot write '" + target + "': " + errorText(rc);
        return false;
    }
    // digestRest left the input at its end.
    rc = in.seek(offset, host::Whence::Begin, nullptr);
    if (rc != 0) {
        return readFailed(inPath, rc, error);
    }
    if (!copyRest(in, inPath, *out, target, error)) {
        return false;
    }
    // Closing can be what reports a failed write, so its result decides success too.
    rc = out->close();
    if (rc != 0) {
        error = "cannot write '" + target + "': " + errorText(rc);
        return false;
    }
    return true;
}

// Puts the signed temporary file in the place of the input, with the input's permissions.
bool replaceInput(const std::string& temporary, const std::string& inPath, std::string& error) {
    host::FileStatus status;
    int rc = host::fileSystem().stat(inPath, status);
    if (rc == 0) {
        // The mask keeps the permission, set-id and sticky bits and drops the file type: 0100644
        // becomes 0644. This happens before the rename, so the new file never stands under the
        // input's name with other permissions.
        rc = host::fileSystem().changeMode(temporary, status.mode & 07777);
    }
    if (rc == 0) {
        rc = host::fileSystem().rename(temporary, inPath);
    }
    if (rc != 0) {
        error = "cannot replace '" + inPath + "': " + errorText(rc);
        return false;
    }
    return true;
}

}  // namespace

bool isValidKeyId(const std::string& id) {
    if (id.empty()) {
        return false;
    }
    for (char c : id) {
        unsigned char u = static_cast<unsigned char>(c);
        // A colon would add a field to the signature line, and a line feed would end it early. The
        // cast is needed because isspace and iscntrl are undefined for negative values.
        if (c == ':' || std::isspace(u) || std::iscntrl(u)) {
            return false;
        }
    }
    return true;
}

bool signFile(const std::string& keyPath, const std::string& id, const std::string& inPath,
              const std::string& outPath, std::string& error) {
    // The arguments, key and digest are all dealt with before an output file is created, so
    // failures up to then leave nothing to remove.
    if (!isValidKeyId(id)) {
        error = "the key id '" + id + "' is empty or holds ':' or white space";
        return false;
    }
    DsaKey key;
    if (!loadPrivateKey(keyPath, key, error)) {
        return false;
    }
    std::unique_ptr<host::File> in;
    int64_t offset = 0;
    unsigned char digest[kDigestSize];
    if (!openForReading(inPath, in, error) || !findContent(*in, inPath, offset, error) ||
        !digestRest(*in, inPath, digest, error)) {
        return false;
    }
    std::string r;
    std::string s;
    if (!signDigest(key, digest, sizeof digest, r, s, error)) {
        return false;
    }
    const std::string line = ";DSASIG:" + id + ":" + r + ":" + s + "\n";

    std::error_code ec;
    // equivalent() also recognises the input under another spelling or through a link, where
    // writing straight to `outPath` would overwrite the file being read. An output that does not
    // exist yet gives false, and the error code overload keeps that from throwing.
    const bool inPlace = outPath.empty() || std::filesystem::equivalent(inPath, outPath, ec);
    // The temporary name lies in the input's directory, since a rename cannot cross file systems.
    const std::string target = inPlace ? inPath + ".vxqpkg-sign" : outPath;
    bool done = writeSigned(*in, inPath, offset, line, target, error);
    // Releases the input before the rename, as some systems refuse to replace an open file.
    in.reset();
    if (done && inPlace) {
        done = replaceInput(target, inPath, error);
    }
    if (!done) {
        removeQuietly(target);
    }
    return done;
}
