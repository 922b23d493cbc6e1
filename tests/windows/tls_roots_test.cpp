// The Windows certificate store reaches OpenSSL: OpenSSL 3 does not read it by itself.

#include <gtest/gtest.h>
#include <windows.h>

// Needs windows.h first.
#include <wincrypt.h>

#include <set>
#include <string>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "session/tls_roots.hpp"

namespace drovane {
namespace {

// The DER bytes of every certificate in the system's root store.
std::set<std::string> system_roots() {
  std::set<std::string> roots;
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr)
    return roots;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr)
    roots.emplace(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
  CertCloseStore(store, 0);
  return roots;
}

std::set<std::string> trusted(boost::asio::ssl::context& context) {
  std::set<std::string> der;
  X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (cert == nullptr)
      continue;
    unsigned char* bytes = nullptr;
    const int n = i2d_X509(cert, &bytes);
    if (n > 0)
      der.emplace(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
    OPENSSL_free(bytes);
  }
  return der;
}

TEST(TlsRoots, TheSystemRootStoreIsTrusted) {
  const auto roots = system_roots();
  ASSERT_FALSE(roots.empty());
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
  trust_platform_roots(context);
  const auto in_context = trusted(context);
  for (const auto& root : roots)
    EXPECT_TRUE(in_context.contains(root));
}

}  // namespace
}  // namespace drovane
