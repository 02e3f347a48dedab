#pragma once
// The TLS identity of the local page servers (HTTP and WebSocket): one
// self-signed certificate for 127.0.0.1 and localhost with a 2048-bit RSA
// key, made once per installation and kept in PEM form in the keys folder of
// the configuration folder (common/InstallSecret.h): localserver.key (the
// traditional RSA private-key form, 0600) and localserver.crt.
//
// Made at the first start when the key is missing (a missing certificate is
// made again from the kept key); never replaced: a key or certificate that
// cannot be read, or a pair that does not match, is logged and leaves TLS
// without identity while plain HTTP still serves. Creation is atomic, so
// processes that race on a fresh install end up with the one pair that won.
//
// Thread-safe.
#include <string>

// Both PEM texts; false (with a line in the error log) when no usable pair
// is there and none could be made.
bool LoadServerCertificate(std::string& certificatePem, std::string& keyPem);
// Paths of the two files.
std::string ServerKeyPath();
std::string ServerCertificatePath();
