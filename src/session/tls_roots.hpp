#pragma once

#include <boost/asio/ssl/context.hpp>

namespace drovane {

// Trusts the certificate authorities the platform trusts by default. Elsewhere than Windows these
// are OpenSSL's default paths, which honour SSL_CERT_FILE and SSL_CERT_DIR.
void trust_platform_roots(boost::asio::ssl::context& context);

}  // namespace drovane
