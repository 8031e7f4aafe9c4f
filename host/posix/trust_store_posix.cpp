#include "host/trust_store.h"

#include <openssl/x509_vfy.h>

namespace host {

int addSystemTrust(X509_STORE* store) {
    return X509_STORE_set_default_paths(store) == 1 ? 0 : -1;
}

}  // namespace host
