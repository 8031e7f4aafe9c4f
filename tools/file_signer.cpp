/*
 * Signs content with a DSA or Ed25519 key and puts the signature in a text line ahead of it.
 * signatureLine returns only that line for content in memory; signFile reads a file, leaves out an
 * old signature line, and writes the new line followed by the content. Both load the key first and
 * hand keyLine a `feed` callback that supplies the bytes, so the line formats exist once for both
 * sources. The open input file is shared between steps that each move its position, so they must
 * run in order: findContent, digestRest, writeSigned.
 */
#include "tools/file_signer.h"

#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/sha1_digest.h"
#include "common/sha256_digest.h"
#include "common/text_utils.h"
#include "host/file_system.h"
#include "krtlib/ed25519_signatures.h"
#include "tools/byte_sink.h"
#include "tools/dsa_keys.h"
#include "tools/ed25519_keys.h"
#include "tools/tool_files.h"

namespace {

// A verifier reads at most this much of the first line.
constexpr size_t kFirstLineLimit = 1023;

bool readFailed(const std::string& path, int rc, std::string& error) {
    error = "cannot read '" + path + "': " + errorText(rc);
    return false;
}

// Where the signed content starts: after the first line when it holds a signature, else
// at the beginning. Leaves the file there.
bool findContent(host::File& file, const std::string& path, int64_t& offset, std::string& error) {
    std::vector<char> head(kFirstLineLimit);
    size_t got = 0;
    // One read may return fewer bytes than asked for, so reading goes on until the buffer is full
    // or the file ends. An empty file leaves `got` at 0 and is treated as unsigned.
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
    // Past the line feed, so that it goes with the old signature: a line feed at index 60 makes
    // the content start at 61. Without one, all the bytes read count as the line.
    lineEnd = lineEnd == std::string_view::npos ? got : lineEnd + 1;
    // The verifier reads the line as text, up to a zero byte.
    std::string_view line = first.substr(0, lineEnd);
    // Cutting at the zero byte keeps a marker that merely occurs later in binary data from being
    // taken for a signature. Only the search is shortened; `lineEnd` still marks the end of the
    // whole line.
    line = line.substr(0, line.find('\0'));
    const bool isSigned = line.find("DSASIG") != std::string_view::npos ||
                          line.find("EDSIG") != std::string_view::npos;
    offset = isSigned ? static_cast<int64_t>(lineEnd) : 0;
    // The loop above has read beyond the content's start, so the position is set back for
    // digestRest.
    int rc = file.seek(offset, host::Whence::Begin, nullptr);
    return rc == 0 || readFailed(path, rc, error);
}

// Feeds the rest of the file to `digest`.
template <class Digest>
bool digestRest(host::File& file, const std::string& path, Digest& digest, std::string& error) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        size_t count = 0;
        int rc = file.read(buffer.data(), buffer.size(), count);
        if (rc != 0) {
            return readFailed(path, rc, error);
        }
        if (count == 0) {
            return true;
        }
        digest.update(buffer.data(), static_cast<std::ptrdiff_t>(count));
    }
}

// The DSA signature line over the SHA-1 of what `feed` gives the digest (`what` names it).
template <class Feed>
bool dsaLine(const PrivateKey& key, const std::string& id, Feed&& feed, const std::string& what,
             std::string& line, std::string& error) {
    Sha1Digest sha;
    // A failing `feed` has already put its message in `error`, so none is set here.
    if (!feed(sha)) {
        return false;
    }
    unsigned char digest[20];
    // hexDecode must yield all 20 bytes of the SHA-1; a shorter count, as from an empty digest
    // text, means the digest failed.
    if (hexDecode(sha.hexDigest().text(), digest, sizeof digest) != sizeof digest) {
        error = "cannot compute the digest of " + what;
        return false;
    }
    std::string r;
    std::string s;
    if (!signDigest(key, digest, sizeof digest, r, s, error)) {
        return false;
    }
    line = ";DSASIG:" + id + ":" + r + ":" + s + "\n";
    return true;
}

// The Ed25519 signature line over the SHA-256 of what `feed` gives the digest.
template <class Feed>
bool ed25519Line(const PrivateKey& key, const std::string& id, Feed&& feed, const std::string& what,
                 std::string& line, std::string& error) {
    Sha256Digest sha;
    Sha256Digest::Bytes digest;
    if (!feed(sha)) {
        return false;
    }
    if (!sha.finish(digest)) {
        error = "cannot compute the digest of " + what;
        return false;
    }
    std::string signature;
    // The message given to Ed25519 is the SHA-256 digest, not the content. Ed25519 then hashes
    // that message again internally, so a verifier has to compute the SHA-256 first.
    if (!signEd25519(key, digest.data(), digest.size(), signature, error)) {
        return false;
    }
    line = ";EDSIG:" + id + ":" + signature + "\n";
    return true;
}

// Writes the signature line and then the input from `offset` on, which drops an old signature
// line. On failure `target` may be left incomplete; signFile removes it.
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
    // digestRest left the input at its end. Going back to the same `offset` makes the copied bytes
    // the ones that were signed.
    rc = in.seek(offset, host::Whence::Begin, nullptr);
    if (rc != 0) {
        return readFailed(inPath, rc, error);
    }
    if (!copyRest(in, inPath, *out, target, error)) {
        return false;
    }
    // Closed explicitly because an error in writing may show only now, and it must be known before
    // the file replaces the input.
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
        // The mode is set before the rename, so the file never appears under the input's name with
        // the permissions of a newly created one. 07777 keeps the permission bits with set-id and
        // sticky, and drops the file type bits.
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

// The signature line in the form of `key` over what `feed` gives the digest.
template <class Feed>
bool keyLine(const PrivateKey& key, const std::string& id, Feed&& feed, const std::string& what,
             std::string& line, std::string& error) {
    return keyType(key) == KeyType::Ed25519 ? ed25519Line(key, id, feed, what, line, error)
                                            : dsaLine(key, id, feed, what, line, error);
}

// Loads the signing key for the id `id`.
bool loadSigningKey(const std::string& keyPath, const std::string& id, PrivateKey& key,
                    std::string& error) {
    if (!isValidKeyId(id)) {
        error = "the key id '" + id + "' is empty or holds ':' or white space";
        return false;
    }
    return loadPrivateKey(keyPath, key, error);
}

}  // namespace

bool signatureLine(const std::string& keyPath, const std::string& id, std::string_view content,
                   std::string& line, std::string& error) {
    PrivateKey key;
    if (!loadSigningKey(keyPath, id, key, error)) {
        return false;
    }
    // A generic lambda, because keyLine passes a SHA-1 or a SHA-256 object depending on the key's
    // type.
    auto feed = [&](auto& digest) {
        digest.update(content.data(), static_cast<std::ptrdiff_t>(content.size()));
        return true;
    };
    return keyLine(key, id, feed, "the content", line, error);
}

bool signFile(const std::string& keyPath, const std::string& id, const std::string& inPath,
              const std::string& outPath, std::string& error) {
    PrivateKey key;
    if (!loadSigningKey(keyPath, id, key, error)) {
        return false;
    }
    std::unique_ptr<host::File> in;
    int64_t offset = 0;
    if (!openForReading(inPath, in, error) || !findContent(*in, inPath, offset, error)) {
        return false;
    }
    std::string line;
    auto feed = [&](auto& digest) { return digestRest(*in, inPath, digest, error); };
    // The line is finished before any output file is created, so a key or read error up to here
    // leaves the disk unchanged.
    if (!keyLine(key, id, feed, "'" + inPath + "'", line, error)) {
        return false;
    }

    std::error_code ec;
    // Comparing the files rather than the path texts also catches another spelling of the path or
    // a link to the input. If the output does not exist yet, equivalent reports through `ec` and
    // returns false, which is the ordinary case of a separate output.
    const bool inPlace = outPath.empty() || std::filesystem::equivalent(inPath, outPath, ec);
    // In place, the output goes to a neighbouring temporary file, as the input is still being read
    // while it is written. Being in the same directory lets a rename finish the job.
    const std::string target = inPlace ? inPath + ".vxqpkg-sign" : outPath;
    bool done = writeSigned(*in, inPath, offset, line, target, error);
    // The input is closed before replaceInput renames another file over it.
    in.reset();
    if (done && inPlace) {
        done = replaceInput(target, inPath, error);
    }
    // Removes the incomplete output or the temporary file. In place, `target` is never the input
    // itself, so the original survives a failed signing.
    if (!done) {
        removeQuietly(target);
    }
    return done;
}
