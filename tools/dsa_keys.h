// DSA keys for the maker's side: making a key pair, writing its halves, loading a
// private key and signing a SHA-1 digest with it, all through libcrypto.
//
// The private half is handled only here and in the file it is written to; texts that
// held it are overwritten before they are released.
// Thread safety: the functions share nothing; one key object is used by one thread at
// a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

struct evp_pkey_st;

struct DsaKeyDeleter {
    void operator()(evp_pkey_st* key) const;
};
using DsaKey = std::unique_ptr<evp_pkey_st, DsaKeyDeleter>;

// A new DSA key pair whose p has `pBits` bits and q `qBits` bits. Success: true with
// `key` set. Failure: false with a message in `error`.
[[nodiscard]] bool generateDsaKey(int pBits, int qBits, DsaKey& key, std::string& error);

// The private key as PEM (PKCS #8) text. Success: true. Failure: false with a message.
[[nodiscard]] bool privateKeyPem(const DsaKey& key, std::string& pem, std::string& error);

// The public key as the INI section the system reads: "[<id>]" and the lines p=, q=,
// g= and y= in lower-case hexadecimal without leading zeros, each ending in LF.
// Success: true. Failure: false with a message.
[[nodiscard]] bool publicKeyIni(const DsaKey& key, const std::string& id, std::string& ini,
                                std::string& error);

// Reads a DSA private key from the PEM file at the host path `path`. Success: true with
// `key` set. Failure (unreadable, not PEM, not a DSA private key): false with a message.
[[nodiscard]] bool loadPrivateKey(const std::string& path, DsaKey& key, std::string& error);

// Signs a SHA-1 digest of `length` bytes with `key` and gives r and s in lower-case
// hexadecimal without leading zeros. Success: true. Failure: false with a message.
[[nodiscard]] bool signDigest(const DsaKey& key, const unsigned char* digest, size_t length,
                              std::string& rHex, std::string& sHex, std::string& error);

// Overwrites a text that held secret material and empties it.
void wipeText(std::string& text);
