/*
 * Makes a fresh P-256 key and a self-signed certificate in memory and installs both in a TLS
 * context. The certificate's fields are filled in first, then signed with the same key, then
 * handed over with it. The smart pointers free the local key and certificate on every return path.
 */
#include "programs/velotray/TrayCertificate.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>

namespace velotray {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};

std::string LastOpenSslError(const char* step) {
  char text[256] = {0};
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return std::string(step) + ": " + text;
}

}  // namespace

bool UseNewSelfSignedCertificate(boost::asio::ssl::context& context, std::string* error) {
  // A P-256 key is made in a moment, where an RSA key would hold the start.
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  if (!key) {
    *error = LastOpenSslError("key");
    return false;
  }
  std::unique_ptr<X509, CertFree> cert(X509_new());
  unsigned char serial[8];
  if (!cert || RAND_bytes(serial, sizeof serial) != 1) {
    *error = LastOpenSslError("certificate");
    return false;
  }
  serial[0] &= 0x7F;  // a positive serial number
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  // The encoded version counts from zero, so 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  // Validity begins a minute in the past, so a peer whose clock runs slightly behind still finds
  // the certificate valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  // The signature covers the fields above, so a field changed after this would invalidate it.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    *error = LastOpenSslError("signature");
    return false;
  }
  // The context takes its own references to both objects, so releasing the local ones on return is
  // correct.
  if (SSL_CTX_use_certificate(context.native_handle(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context.native_handle(), key.get()) != 1) {
    *error = LastOpenSslError("context");
    return false;
  }
  return true;
}

}  // namespace velotray
