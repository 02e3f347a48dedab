/*
 * Supplies the local server's TLS key and self-signed certificate as PEM text, kept as two files
 * in a "keys" folder. Missing files are made on the first load and read on later ones. The key
 * comes first, because the certificate is signed with it and checked against it. A file that is
 * there but does not fit is reported and fails the load; it is not replaced.
 */
#include "server/ServerCertificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "common/CryptoHelper.h"
#include "common/InstallSecret.h"
#include "common/SecureRandom.h"
#include "platform/DurableFile.h"
#include "platform/NoFollowFile.h"
#include "platform/ProblemReport.h"

namespace fs = std::filesystem;
namespace vp = velo::platform;

namespace {

constexpr char kKeyFileName[] = "localserver.key";
constexpr char kCertificateFileName[] = "localserver.crt";
// 630,720,000 seconds, which still fits a 32-bit long; leap days are not counted.
constexpr long kValiditySeconds = 20L * 365 * 24 * 3600;
constexpr size_t kMaxPemBytes = 16384;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::string KeysFolder() { return (fs::path(GetInstallSecretFolder()) / "keys").string(); }

// The BIO keeps owning the memory it points to, so the text is copied out before the BIO is freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// The BIO reads straight from `pem` without copying it, so the text must outlive the BIO. Text
// that holds no key gives null.
PkeyPtr ReadKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return PkeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

X509Ptr ReadCertificate(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// The key is written without a cipher, so the file's mode and its folder are what guard it. Empty
// text means failure, which ReadOrCreate checks.
std::string MakeKeyPem() {
  PkeyPtr key(EVP_RSA_gen(2048));
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!key || !bio) return {};
  if (PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return {};
  return BioText(bio.get());
}

bool AddExtension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Issuer and subject are the same certificate, as it signs itself.
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not it was added.
  X509_EXTENSION_free(extension);
  return added;
}

std::string MakeCertificatePem(EVP_PKEY* key) {
  X509Ptr certificate(X509_new());
  if (!certificate) return {};
  X509* c = certificate.get();
  const std::string serial = SecureRandomString(16);
  if (serial.size() != 16) return {};
  // Read as a big-endian number, so bits 126 and 127 lie in the first byte: 0xFF becomes 0x7F and
  // 0x00 becomes 0x40.
  BIGNUM* number = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), 16, nullptr);
  if (number == nullptr) return {};
  BN_set_bit(number, 126);  // positive and of full length
  BN_clear_bit(number, 127);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(c));
  BN_free(number);
  // The field counts from zero: 2 means X.509 version 3, which extensions need.
  X509_set_version(c, 2);
  // Valid from a day ago, so a clock that runs somewhat behind still accepts a new certificate.
  X509_gmtime_adj(X509_getm_notBefore(c), -86400);
  X509_gmtime_adj(X509_getm_notAfter(c), kValiditySeconds);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("VELOTRA NX local server"), -1, -1, 0);
  X509_set_issuer_name(c, name);
  if (X509_set_pubkey(c, key) != 1) return {};
  // Clients match the address they opened against these alternative names, so both loopback forms
  // are listed.
  if (!AddExtension(c, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") ||
      !AddExtension(c, NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(c, NID_ext_key_usage, "serverAuth"))
    return {};
  // Signed last, since the signature covers everything set above. X509_sign returns the
  // signature's size, so 0 is the failure.
  if (X509_sign(c, key, EVP_sha256()) == 0) return {};
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), c) != 1) return {};
  return BioText(bio.get());
}

// Reads the file, or creates it with what `make` gives when it is missing;
// another process's file that won the race is read instead.
bool ReadOrCreate(const std::string& path, const std::function<std::string()>& make, unsigned mode,
                  std::string& text) {
  int error = 0;
  if (vp::ReadStateFile(path, text, &error, kMaxPemBytes)) return true;
  // Only a missing file may be made. After any other error the file may well exist, and a new key
  // would no longer match the kept certificate.
  if (error != ENOENT) {
    vp::ReportStateFileProblem("Local server TLS file not read", path, vp::DescribeOpenError(error));
    return false;
  }
  const std::string made = make();
  if (made.empty()) {
    vp::ReportStateFileProblem("Local server TLS file not made", path, "OpenSSL failed");
    return false;
  }
  // Eight random bytes give 16 hex digits, so processes that start together write to different
  // side files.
  const std::string tag = SecureRandomString(8);
  if (tag.size() != 8) return false;
  const std::string side = path + "." + HexEncodeLower(tag.data(), tag.size()) + ".tmp";
  if (vp::CreateFileDurablyOnce(side, path, made, mode)) {
    text = made;
    return true;
  }
  // A failed creation may mean that another process was first, so its file is read. If that fails
  // too, the error reported is the one of this second read.
  if (vp::ReadStateFile(path, text, &error, kMaxPemBytes)) return true;
  vp::ReportStateFileProblem("Local server TLS file not made", path, vp::DescribeOpenError(error));
  return false;
}

}  // namespace

std::string ServerKeyPath() { return (fs::path(KeysFolder()) / kKeyFileName).string(); }
std::string ServerCertificatePath() { return (fs::path(KeysFolder()) / kCertificateFileName).string(); }

// The mutex keeps threads of this process from making the files at the same time; ReadOrCreate
// deals with other processes. Both outputs stay untouched unless the result is true.
bool LoadServerCertificate(std::string& certificatePem, std::string& keyPem) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  const fs::path folder = KeysFolder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  // symlink_status does not follow links, so a link in the folder's place is refused. A folder
  // that could not be created is noticed here as well.
  if (!fs::is_directory(fs::symlink_status(folder, ec))) {
    vp::ReportStateFileProblem("Local server TLS files not made", folder.string(), "keys folder is no folder");
    return false;
  }
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);

  std::string key, certificate;
  if (!ReadOrCreate(ServerKeyPath(), MakeKeyPem, 0600, key)) return false;
  PkeyPtr keyObject = ReadKey(key);
  if (!keyObject || EVP_PKEY_get_base_id(keyObject.get()) != EVP_PKEY_RSA) {
    vp::ReportStateFileProblem("Damaged local server key", ServerKeyPath(), "not an RSA private key");
    return false;
  }
  EVP_PKEY* rawKey = keyObject.get();
  if (!ReadOrCreate(ServerCertificatePath(), [rawKey] { return MakeCertificatePem(rawKey); }, 0644, certificate))
    return false;
  X509Ptr certificateObject = ReadCertificate(certificate);
  // Also fails when the key file was deleted and made anew while the old certificate stayed.
  if (!certificateObject || X509_check_private_key(certificateObject.get(), keyObject.get()) != 1) {
    vp::ReportStateFileProblem("Damaged local server certificate", ServerCertificatePath(),
                               "not a certificate of the kept key");
    return false;
  }
  certificatePem = std::move(certificate);
  keyPem = std::move(key);
  return true;
}
