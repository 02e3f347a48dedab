/*
 * Hashes a certificate's public key into the text Chromium matches exceptions against, and runs
 * the browser once on a URL. The two functions share no state: the hash reaches the browser only
 * when a caller puts it into extraArgs, and the page comes back as the process's captured output.
 */
#include "tests/server/HeadlessChromium.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace velo::test {

std::string SpkiHash(const std::string& certificatePem) {
  BIO* bio = BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size()));
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (certificate == nullptr) return {};
  unsigned char* der = nullptr;
  // With der null the call allocates the buffer itself, hence the OPENSSL_free below.
  const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(length), digest);
  OPENSSL_free(der);
  X509_free(certificate);
  // Base64 turns the 32 digest bytes into 44 characters and EVP_EncodeBlock adds a zero byte: 45
  // of the 64 are used.
  unsigned char text[64] = {};
  EVP_EncodeBlock(text, digest, sizeof digest);
  return reinterpret_cast<char*>(text);
}

std::string RunHeadlessChromium(const fs::path& root, const std::string& url,
                                const std::vector<std::string>& extraArgs) {
  const fs::path home = root / "home";
  fs::create_directories(home);
  // env takes leading NAME=value words as variables and the next word as the program, so the three
  // assignments must stay ahead of kChromium.
  std::vector<std::string> args = {"HOME=" + home.string(),
                                   "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                   "XDG_CACHE_HOME=" + (home / ".cache").string(),
                                   kChromium,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-dev-shm-usage",
                                   "--user-data-dir=" + (root / "profile").string()};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  args.push_back("--dump-dom");
  args.push_back(url);
  return RunProcess("/usr/bin/env", args).output;
}

}  // namespace velo::test
