/*
 * Turns a URL path into readable bytes: a file below the serve folder, a pattern computed from a
 * seed, or the AES-256-CBC encryption of either. ContentCatalog::Open checks the path's parts,
 * picks the kind by the first one and returns a Content whose Read fills a buffer from a given
 * offset. For encrypted content it calls itself once more to get the plain bytes, encrypts them
 * into a cache file and serves that file. The cache step runs under a lock; the rest takes none.
 */
#include "testkit/transfer/ServedContent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "testkit/transfer/ActionRequest.h"
#include "testkit/transfer/PeerCipher.h"
#include "testkit/transfer/TransferStore.h"

namespace velo::testkit {

namespace fs = std::filesystem;

namespace {

constexpr size_t kChunk = 1u << 20;

uint64_t Mix(uint64_t x) {
  // splitmix64's finaliser: every word it makes depends on every bit of x.
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Keeps only the pattern's word table in memory, however large the size. Read does not compare the
// range with the size, so the caller must stay within it.
class GeneratedContent : public Content {
 public:
  GeneratedContent(uint64_t seed, uint64_t size) : Content(size), pattern_(seed) {}
  bool Read(uint64_t at, char* out, size_t size) override {
    pattern_.Fill(at, out, size);
    return true;
  }

 private:
  const GeneratedPattern pattern_;
};

// Owns the descriptor and closes it on destruction. The size is the one seen at opening, so a file
// that shrinks later makes Read fail rather than return fewer bytes.
class FileContent : public Content {
 public:
  FileContent(int fd, uint64_t size) : Content(size), fd_(fd) {}
  ~FileContent() override { ::close(fd_); }
  bool Read(uint64_t at, char* out, size_t size) override {
    size_t done = 0;
    while (done < size) {
      // pread may give less than asked, so the loop continues from done; it does not move the
      // descriptor's own position. Zero means the file ended too early.
      const ssize_t n = ::pread(fd_, out + done, size - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  int FileDescriptor() const override { return fd_; }

 private:
  const int fd_;
};

bool ParseNumber(const std::string& text, uint64_t& value) {
  // Nineteen digits are at most 9999999999999999999, which is below 2^64, so stoull cannot throw
  // for overflow.
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  value = std::stoull(text);
  return true;
}

std::string Join(const std::vector<std::string>& parts, size_t from) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) out += "/" + parts[i];
  return out;
}

}  // namespace

GeneratedPattern::GeneratedPattern(uint64_t seed)
    : words_(kBlockWords), blockBase_(Mix(seed ^ 0x5851F42D4C957F2Dull)) {
  const uint64_t base = seed * 0x100000001B3ull;
  for (size_t i = 0; i < kBlockWords; ++i) words_[i] = Mix(base + i);
}

// A word is a table entry xored with a mask shared by its whole block, so any offset is computed
// directly: word kBlockWords + 3 is words_[3] ^ BlockWord(1). Fill must give the same bytes as
// this formula wherever a read starts.
uint64_t GeneratedPattern::Word(uint64_t index) const {
  return words_[index % kBlockWords] ^ BlockWord(index / kBlockWords);
}

uint64_t GeneratedPattern::BlockWord(uint64_t block) const { return Mix(blockBase_ + block); }

void GeneratedPattern::Fill(uint64_t at, char* out, size_t size) const {
  // Bytes of the word at `index` from byte `from` on (little-endian).
  auto partial = [&](uint64_t index, unsigned from, size_t count) {
    const uint64_t word = Word(index);
    for (size_t i = 0; i < count; ++i) *out++ = static_cast<char>(word >> (8 * (from + i)));
  };
  // Brings the position to a word boundary. For at = 5 and size = 20, three bytes come from word
  // 0, two whole words (1 and 2) follow, and one byte of word 3 ends the read. partial moves out
  // forward itself.
  if (at % 8 != 0) {
    const unsigned from = static_cast<unsigned>(at % 8);
    const size_t count = std::min<size_t>(size, 8 - from);
    partial(at / 8, from, count);
    at += count;
    size -= count;
  }
  // Whole words, a block's run at a time: a load, an xor and a store per
  // word, which the compiler vectorises.
  uint64_t index = at / 8;
  size_t words = size / 8;
  while (words > 0) {
    const size_t inBlock = static_cast<size_t>(index % kBlockWords);
    const size_t run = std::min(words, kBlockWords - inBlock);
    const uint64_t mask = BlockWord(index / kBlockWords);
    const uint64_t* source = words_.data() + inBlock;
    for (size_t i = 0; i < run; ++i) {
      uint64_t word = source[i] ^ mask;
      // Words are stored low byte first, as partial writes them, so a big-endian host has to swap.
      if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
      std::memcpy(out + 8 * i, &word, 8);
    }
    out += 8 * run;
    index += run;
    words -= run;
  }
  if (size % 8 != 0) partial(index, 0, size % 8);
}

void GeneratedBytes(uint64_t seed, uint64_t at, char* out, size_t size) {
  GeneratedPattern(seed).Fill(at, out, size);
}

std::shared_ptr<Content> MakeGeneratedContent(uint64_t seed, uint64_t size) {
  return std::make_shared<GeneratedContent>(seed, size);
}

std::shared_ptr<Content> OpenFileContent(const fs::path& path, std::string& error) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOFOLLOW refuses a
  // symbolic link as the last path component. The type check uses fstat on the open descriptor, so
  // it applies to the very file that is read later.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    error = "cannot open " + path.string() + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    error = path.string() + " is not a regular file";
    return nullptr;
  }
  return std::make_shared<FileContent>(fd, static_cast<uint64_t>(st.st_size));
}

// Reads in chunks of at most kChunk bytes; hex is changed only on success.
bool ContentMd5(Content& content, uint64_t begin, uint64_t length, std::string& hex) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok = context && EVP_DigestInit_ex(context, EVP_md5(), nullptr) == 1;
  std::vector<char> buffer(kChunk);
  uint64_t done = 0;
  while (ok && done < length) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done));
    ok = content.Read(begin + done, buffer.data(), want) && EVP_DigestUpdate(context, buffer.data(), want) == 1;
    done += want;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  ok = ok && EVP_DigestFinal_ex(context, digest, &size) == 1;
  EVP_MD_CTX_free(context);
  if (ok) hex = HexLower(std::string(reinterpret_cast<char*>(digest), size));
  return ok;
}

std::string PercentEncodePath(const std::string& text) { return PercentEncode(text, true); }

// Works on bytes, so a UTF-8 character becomes several escapes; a slash becomes %2F unless
// keepSlashes is set.
std::string PercentEncode(const std::string& text, bool keepSlashes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || (keepSlashes && c == '/') || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

bool ContentCatalog::SplitPath(const std::string& urlPath, std::vector<std::string>& parts) {
  parts.clear();
  size_t at = 0;
  while (at < urlPath.size()) {
    size_t slash = urlPath.find('/', at);
    if (slash == std::string::npos) slash = urlPath.size();
    if (slash > at) {
      const std::string part = PercentDecode(urlPath.substr(at, slash - at));
      // The check comes after decoding, so an escaped slash or ".." is refused too. Empty segments
      // are skipped, so doubled slashes do not matter.
      if (!TransferStore::SafeName(part)) return false;
      parts.push_back(part);
    }
    at = slash + 1;
  }
  return true;
}

std::shared_ptr<Content> ContentCatalog::Open(const std::string& urlPath, std::string& error) {
  std::vector<std::string> parts;
  if (!SplitPath(urlPath, parts) || parts.size() < 2) {
    error = "no content is named \"" + urlPath + "\"";
    return nullptr;
  }
  if (parts[0] == "files") {
    fs::path path = place_.serveRoot;
    for (size_t i = 1; i < parts.size(); ++i) path /= parts[i];
    return OpenFileContent(path, error);
  }
  if (parts[0] == "gen") {
    uint64_t seed = 0, size = 0;
    // "/gen/7/100/a.bin" gives 100 bytes of seed 7. The name must be there but does not influence
    // the bytes.
    if (parts.size() < 4 || !ParseNumber(parts[1], seed) || !ParseNumber(parts[2], size)) {
      error = "generated content is named /gen/<seed>/<size>/<name>";
      return nullptr;
    }
    return MakeGeneratedContent(seed, size);
  }
  if (parts[0] == "enc") return OpenEncrypted(Join(parts, 1), error);
  error = "no content is named \"" + urlPath + "\"";
  return nullptr;
}

std::shared_ptr<Content> ContentCatalog::OpenEncrypted(const std::string& plainPath, std::string& error) {
  if (place_.key.size() != 32 || place_.iv.size() != 16) {
    error = "encrypted serving needs a serve key and IV";
    return nullptr;
  }
  // This refusal limits the recursion between Open and OpenEncrypted to one level.
  if (plainPath.rfind("/enc/", 0) == 0) {
    error = "encrypted content of encrypted content is not served";
    return nullptr;
  }
  std::shared_ptr<Content> plain = Open(plainPath, error);
  if (!plain) return nullptr;
  // CBC padding adds 1 to 16 bytes: 0 plain bytes become 16, 16 become 32 and 17 also become 32.
  const uint64_t cipherSize = (plain->size() / 16 + 1) * 16;
  const fs::path cached =
      place_.cacheFolder / (Sha256Hex(plainPath + '\n' + place_.key + place_.iv + std::to_string(plain->size())) + ".bin");
  // Held during the whole encryption: a second request for the same content waits and then finds
  // the finished file, and two threads never write the same ".part" file.
  std::lock_guard<std::mutex> lock(cacheMutex_);
  // A cached file of the wrong size is made anew. A miss leaves its message in error even if the
  // call succeeds later, so the returned pointer is what tells success.
  if (auto done = OpenFileContent(cached, error); done && done->size() == cipherSize) return done;
  std::error_code ec;
  fs::create_directories(place_.cacheFolder, ec);
  const fs::path side = cached.string() + ".part";
  const int out = ::open(side.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    error = "cannot write the encryption cache: " + std::string(std::strerror(errno));
    return nullptr;
  }
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  bool ok = context && EVP_EncryptInit_ex(context, EVP_aes_256_cbc(), nullptr,
                                          reinterpret_cast<const unsigned char*>(place_.key.data()),
                                          reinterpret_cast<const unsigned char*>(place_.iv.data())) == 1;
  std::vector<char> in(kChunk);
  // The extra room is for the bytes the cipher held back from the previous chunk.
  std::vector<unsigned char> cipher(kChunk + 32);
  auto put = [&](int n) {
    int at = 0;
    while (at < n) {
      const ssize_t w = ::write(out, cipher.data() + at, static_cast<size_t>(n - at));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      at += static_cast<int>(w);
    }
    return true;
  };
  uint64_t done = 0;
  while (ok && done < plain->size()) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(in.size(), plain->size() - done));
    int n = 0;
    ok = plain->Read(done, in.data(), want) &&
         EVP_EncryptUpdate(context, cipher.data(), &n, reinterpret_cast<unsigned char*>(in.data()),
                           static_cast<int>(want)) == 1 &&
         put(n);
    done += want;
  }
  int n = 0;
  ok = ok && EVP_EncryptFinal_ex(context, cipher.data(), &n) == 1 && put(n);
  EVP_CIPHER_CTX_free(context);
  // The data is synced before the rename, so the final name does not appear ahead of the bytes. On
  // failure the side file is removed and the cached name is left as it was.
  ok = ::fsync(out) == 0 && ok;
  ::close(out);
  if (!ok || ::rename(side.c_str(), cached.c_str()) != 0) {
    ::unlink(side.c_str());
    error = "cannot encrypt " + plainPath;
    return nullptr;
  }
  return OpenFileContent(cached, error);
}

}  // namespace velo::testkit
