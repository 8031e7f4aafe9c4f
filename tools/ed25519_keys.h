// Ed25519 keys for the maker's side (RFC 8032): making a key pair, writing its public half
// as a key file's section, and signing a message with it, all through libcrypto
// (private_keys.h holds the rest).
//
// Thread safety: the functions share nothing; one key object is used by one thread at
// a time.
#pragma once

#include <cstddef>
#include <string>

#include "tools/private_keys.h"

// A new Ed25519 key pair. Success: true with `key` set. Failure: false with a message.
[[nodiscard]] bool generateEd25519Key(PrivateKey& key, std::string& error);

// The public key as the INI section the system reads: "[<id>]", "type=ed25519" and
// "key=" with the 64 lower-case hex digits of the 32-byte public key, each line ending in
// LF. Success: true. Failure: false with a message.
[[nodiscard]] bool ed25519PublicKeyIni(const PrivateKey& key, const std::string& id,
                                       std::string& ini, std::string& error);

// Signs the `length` bytes of `message` with the Ed25519 `key` and gives the 64 signature
// bytes as 128 lower-case hex digits. Success: true. Failure: false with a message.
[[nodiscard]] bool signEd25519(const PrivateKey& key, const unsigned char* message, size_t length,
                               std::string& signatureHex, std::string& error);
