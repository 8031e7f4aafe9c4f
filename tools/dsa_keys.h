// DSA keys for the maker's side: making a key pair, writing its public half and
// signing a SHA-1 digest with it, all through libcrypto (private_keys.h holds the rest).
//
// Thread safety: the functions share nothing; one key object is used by one thread at
// a time.
#pragma once

#include <cstddef>
#include <string>

#include "tools/private_keys.h"

// A new DSA key pair whose p has `pBits` bits and q `qBits` bits. Success: true with
// `key` set. Failure: false with a message in `error`.
[[nodiscard]] bool generateDsaKey(int pBits, int qBits, PrivateKey& key, std::string& error);

// The public key as the INI section the system reads: "[<id>]" and the lines p=, q=,
// g= and y= in lower-case hexadecimal without leading zeros, each ending in LF.
// Success: true. Failure: false with a message.
[[nodiscard]] bool publicKeyIni(const PrivateKey& key, const std::string& id, std::string& ini,
                                std::string& error);

// Signs a SHA-1 digest of `length` bytes with `key` and gives r and s in lower-case
// hexadecimal without leading zeros. Success: true. Failure: false with a message.
[[nodiscard]] bool signDigest(const PrivateKey& key, const unsigned char* digest, size_t length,
                              std::string& rHex, std::string& sHex, std::string& error);
