// The certificates the system trusts to vouch for servers, given to OpenSSL.
//
// On POSIX they are the files of OpenSSL's own default locations (the distribution's CA
// bundle and hashed directory); on Windows the certificates of the system's ROOT store.
//
// Thread safety: may be called from any thread, with a store the caller alone uses.
#pragma once

struct x509_store_st;

namespace host {

// Adds the system's trusted certificates to `store`. 0, or -1 when the system's store
// cannot be read.
[[nodiscard]] int addSystemTrust(x509_store_st* store);

}  // namespace host
