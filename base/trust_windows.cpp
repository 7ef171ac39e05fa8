#include "base/win32_windows.h"  // windows.h before wincrypt.h

#include <wincrypt.h>

#include <openssl/x509.h>

#include "base/trust.h"

namespace base {

int AddPlatformRoots(x509_store_st* store) {
  HCERTSTORE system = ::CertOpenSystemStoreW(0, L"ROOT");
  if (system == nullptr) return 0;
  int added = 0;
  for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(system, nullptr); c != nullptr;
       c = ::CertEnumCertificatesInStore(system, c)) {
    const unsigned char* der = c->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    if (x == nullptr) continue;
    // A certificate already there (or one OpenSSL refuses) is no failure: the rest still count.
    if (X509_STORE_add_cert(store, x) == 1) ++added;
    X509_free(x);
  }
  ::CertCloseStore(system, 0);
  return added;
}

}  // namespace base
