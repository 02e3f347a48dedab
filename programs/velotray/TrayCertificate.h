#pragma once
// The tray's TLS identity: a key and a self-signed certificate for
// 127.0.0.1, made afresh at every start. The service does not verify it.
#include <boost/asio/ssl/context.hpp>
#include <string>

namespace velotray {

// Installs a new key and certificate in the server context; false with a
// message in *error when OpenSSL could not make them.
bool UseNewSelfSignedCertificate(boost::asio::ssl::context& context, std::string* error);

}  // namespace velotray
