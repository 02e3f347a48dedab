#pragma once
// Headless Chromium for the browser tests (Debian's chromium): a fresh
// profile and home under the test's root, the local servers' certificate
// accepted by its key hash, the page dumped once loaded.
#include <filesystem>
#include <string>
#include <vector>

namespace velo::test {

inline constexpr char kChromium[] = "/usr/bin/chromium";

// Base64 of the SHA-256 of the certificate's SubjectPublicKeyInfo: what
// Chromium's --ignore-certificate-errors-spki-list takes. Empty when the
// text holds no certificate.
std::string SpkiHash(const std::string& certificatePem);

// Opens the URL and returns the DOM Chromium dumped (with its messages).
// extraArgs go before the URL, for example "--virtual-time-budget=20000".
std::string RunHeadlessChromium(const std::filesystem::path& root, const std::string& url,
                                const std::vector<std::string>& extraArgs = {});

}  // namespace velo::test
