// Signed files: a signature line over the digest of a file's content, its check against
// the trusted keys, and the signature gate of an install.
//
// A signed file's first line (at most 1023 bytes, up to and including its line feed)
// holds any text, then the signature in one of two forms; every byte after that line is
// the signed content:
//   "DSASIG:<key id>:<r hex>:<s hex>"  DSA over the SHA-1 of the content, read as ever
//                                      (dsa_signatures.h);
//   "EDSIG:<key id>:<128 hex digits>"  Ed25519 over the SHA-256 of the content, in
//                                      exactly that form (ed25519_signatures.h).
// The text before the marker is not read; a line that holds both markers is refused.
// The content is hashed once, with the digest of the line's form only. A signature is
// checked by the last trusted key of its form whose id equals its key id exactly; a
// revoked key, or one whose expiry day (UTC) has passed, verifies nothing (key_set.h).
// The system only verifies; signatures are made by the maker's package tool.
//
// Thread safety: the functions keep no state of their own.
#pragma once

#include <string>
#include <string_view>

#include "common/narrow_string.h"
#include "krtlib/daemon_settings.h"
#include "krtlib/dsa_signatures.h"
#include "krtlib/ed25519_signatures.h"
#include "krtlib/key_set.h"
#include "krtlib/pinned_files.h"

// The results of readSignedFile, checkSignedFile and verifySignedFile.
enum SignatureCheck : int {
    SIG_VALID = 0,         // the signature verifies (readSignedFile: the file was read)
    SIG_NO_LINE = 1,       // the file is empty or its first line holds no signature marker
    SIG_NO_KEY = 2,        // no key of the signature's form has its key id
    SIG_INVALID = 3,       // the signature does not verify
    SIG_NO_FILE = 4,       // the file cannot be opened or read
    SIG_MALFORMED = 5,     // both markers on the line, or an EDSIG signature not of its form
    SIG_EXPIRED = 6,       // the key's expiry day has passed
    SIG_REVOKED = 7,       // the key is revoked
    SIG_FORM_REFUSED = 8,  // a DSA signature where the policy accepts none (AcceptDSA off)
};

// What each result means, in words ("valid", "signature does not verify").
[[nodiscard]] const char* signatureCheckMeaning(int result);

// The form of a signature line.
enum class SignatureForm { None, Dsa, Ed25519 };

// "DSASIG", "EDSIG" or "none".
[[nodiscard]] const char* signatureFormName(SignatureForm form);

// What a check found out on its way, for the maker's tool and the log.
struct SignatureReport {
    SignatureForm form = SignatureForm::None;  // None: no signature line was read
    std::string keyId;                         // empty when the line could not be read
    KeyState keyState = KeyState::Unknown;     // of the key of that id and form
};

// Reads the DSA-signed file at `path` (a Windows or host path). Success: SIG_VALID (0)
// with the parsed signature line in `signature` and the 40 lower-case hex digits of the
// SHA-1 of every byte after the first line in `digest`. Failure: SIG_NO_FILE when the
// file cannot be opened or a read fails, SIG_NO_LINE when it is empty or its first line
// holds no "DSASIG", SIG_MALFORMED when it holds "EDSIG" too; `signature` and `digest`
// are then unspecified.
[[nodiscard]] int readSignedFile(const char* path, DsaSignature& signature, NarrowString& digest);

// Checks the signed file at `path` against `keys` under `policy`, filling `report`.
// SIG_VALID (0) when the signature verifies; otherwise one of the other results.
[[nodiscard]] int checkSignedFile(const char* path, const KeySet& keys,
                                  const SignaturePolicy& policy, SignatureReport& report);

// checkSignedFile on the bytes of a whole signed file already in memory, so that what is
// checked is exactly what the caller goes on to read. When given, `content` receives the
// signed content, the part of `file` after its signature line (meaningful when the
// result is SIG_VALID).
[[nodiscard]] int checkSignedBytes(std::string_view file, const KeySet& keys,
                                   const SignaturePolicy& policy, SignatureReport& report,
                                   std::string_view* content = nullptr);

// Why a check answered `result`, in words for a log or a reply: the meaning (the policy
// for a refused form), then the form and the key id of `report` when it has them. A key
// id that could pass for other text (not isValidKeyId) is not written.
[[nodiscard]] std::string signatureRefusal(int result, const SignatureReport& report);

// checkSignedFile under the default policy (both forms accepted), without a report.
[[nodiscard]] int verifySignedFile(const char* path, const KeySet& keys);

// The signed file that exempts packages from the signature check on listed networks.
constexpr const char* kExemptionFile = "C:\\vxqnosigs.ini";

// Whether the exemption file verifies with `keys` under `policy` and one of the addresses
// in its section "networks" (dotted decimal; empty, unreadable and zero values skipped)
// is local (see isLocalAddress). Read afresh on every call, once: the addresses come from
// the very content whose signature was checked. Any problem with the file (also a content
// over 1 MiB) means no exemption; so does a network layer that is not started. A DSA
// signature that the policy refuses is logged as the reason.
[[nodiscard]] bool isNetworkExempt(const KeySet& keys, const SignaturePolicy& policy = {});

// The signature gate of an install: whether the package file at the Windows `path` may
// be installed under the signature policy of vxqkrtd.ini (ownSignaturePolicy). On an
// exempt network any file may, its content being the whole file; elsewhere only one
// whose signature verifies with the trusted keys, its content being exactly the bytes the
// signature covers (never the signature line). The file is opened once and checked on
// that open file, which is then pinned under `path` in `pins` with the start of its
// content, so that the install reads exactly what was checked (PinnedFiles). A file
// written to while it was checked does not pass. KRT_ERR_OK when pinned; KRT_ERR_BADSIG
// when refused (also a file that cannot be opened or read), with the reason in the log;
// KRT_ERR_MEMORY.
[[nodiscard]] int acceptPackage(const char16_t* path, PinnedFiles& pins);
