#pragma once
// The TLS server context of the fake peers: TLS 1.2 and later, with the
// certificate and key of an identity (PeerCipher.h MakeSelfSignedIdentity).
#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "testkit/transfer/PeerCipher.h"

namespace velo::testkit {

inline std::unique_ptr<boost::asio::ssl::context> MakeTlsServerContext(const TlsIdentity& identity) {
  namespace ssl = boost::asio::ssl;
  auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  context->use_certificate_chain(boost::asio::buffer(identity.certificatePem));
  context->use_private_key(boost::asio::buffer(identity.privateKeyPem), ssl::context::pem);
  return context;
}

}  // namespace velo::testkit
