// Signing a file: its first line becomes the signature line over every byte after that
// line, in the form of the key: ";DSASIG:<key id>:<r hex>:<s hex>" (DSA over the SHA-1
// of the content) or ";EDSIG:<key id>:<128 hex digits>" (Ed25519 over its SHA-256).
//
// The line starts with ";" so that a signed package or bundle still reads as one: its
// document may be preceded by comment lines. A file whose first line already holds
// "DSASIG" or "EDSIG" (within its first 1023 bytes, the part a verifier reads) has that
// line replaced; any other file is signed whole.
//
// Thread safety: the functions share nothing.
#pragma once

#include <string>
#include <string_view>

// Signs the file `inPath` with the DSA or Ed25519 private key in the PEM file `keyPath`
// under the key id `id` (isValidKeyId) and writes the signed file to `outPath`; an empty
// `outPath` replaces `inPath` (through a temporary file and a rename, keeping its
// permission bits). Success: true. Failure: false with a message in `error`; the input
// is unchanged and no partial output is left.
[[nodiscard]] bool signFile(const std::string& keyPath, const std::string& id,
                            const std::string& inPath, const std::string& outPath,
                            std::string& error);

// The signature line (ending in a line feed) over `content`, in the form of the DSA or
// Ed25519 private key in the PEM file `keyPath`, under the key id `id`: the line signFile
// puts before the same content. Success: true. Failure: false with a message in `error`.
[[nodiscard]] bool signatureLine(const std::string& keyPath, const std::string& id,
                                 std::string_view content, std::string& line, std::string& error);
