#include "session/tls_roots.hpp"

#ifdef _WIN32
#include <windows.h>

// Needs windows.h first.
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#endif

namespace drovane {

void trust_platform_roots(boost::asio::ssl::context& context) {
  context.set_default_verify_paths();
#ifdef _WIN32
  // OpenSSL does not read the Windows certificate store: copy its root certificates in.
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr)
    return;
  X509_STORE* trusted = SSL_CTX_get_cert_store(context.native_handle());
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 != nullptr) {
      X509_STORE_add_cert(trusted, x509);
      X509_free(x509);
    }
  }
  CertCloseStore(store, 0);
  // A certificate OpenSSL could not take leaves its reason queued, where it would be read later
  // as the reason of an unrelated TLS failure.
  ERR_clear_error();
#endif
}

}  // namespace drovane
