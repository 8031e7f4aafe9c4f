#include "host/trust_store.h"

#include <windows.h>
#include <wincrypt.h>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace host {

// OpenSSL cannot read the system's store itself: each certificate is handed over in its
// DER form. One that OpenSSL cannot parse is passed over.
int addSystemTrust(X509_STORE* store) {
    HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
    if (system == nullptr)
        return -1;
    for (PCCERT_CONTEXT entry = CertEnumCertificatesInStore(system, nullptr); entry != nullptr;
         entry = CertEnumCertificatesInStore(system, entry)) {
        const unsigned char* der = entry->pbCertEncoded;
        if (X509* certificate = d2i_X509(nullptr, &der, static_cast<long>(entry->cbCertEncoded))) {
            (void)X509_STORE_add_cert(store, certificate);
            X509_free(certificate);
        }
    }
    CertCloseStore(system, 0);
    return 0;
}

}  // namespace host
