// Meta-data encryption as the agent's peer sees it: answers in the
// public-key form read with openssl's RSA-OAEP, fields encrypted with
// openssl's AES under the job key and under the meta key the server issued,
// logged decrypted; getVerifyKey always answers in the public-key form.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "tests/testkit/FakeServerTestSupport.h"

namespace velo::test {
namespace {

namespace fs = std::filesystem;

// Takes off line ends at the back and leaves other white space alone. Aes applies it to plain text
// as well, so a value that itself ended in a line break would come back shorter.
std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The agent's side of the exchange, on the openssl command line.
class OpenSslPeer {
 public:
  // Makes a fresh 2048-bit RSA key pair; the private half stays in a file in dir. The public half
  // is encoded as DER and then as base64, which openssl breaks into lines, so the server must
  // accept line breaks inside the _public field.
  explicit OpenSslPeer(const TempDir& dir) : dir_(dir) {
    OpenSsl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", Path("private.pem")});
    OpenSsl({"pkey", "-in", Path("private.pem"), "-pubout", "-outform", "DER", "-out", Path("public.der")});
    publicBase64_ = OpenSsl({"base64", "-in", Path("public.der")});
  }
  const std::string& publicBase64() const { return publicBase64_; }

  // Decodes the answer as one line of base64 (-A), then decrypts it with the private key. pkeyutl
  // handles a single RSA block, so the whole answer has to fit into one: with a 2048-bit key and
  // openssl's default SHA-1 for OAEP that is 256 - 2 * 20 - 2 = 214 bytes.
  std::string RsaAnswer(const std::string& base64) {
    WriteFile(Path("answer.b64"), base64);
    OpenSsl({"base64", "-d", "-A", "-in", Path("answer.b64"), "-out", Path("answer.bin")});
    OpenSsl({"pkeyutl", "-decrypt", "-inkey", Path("private.pem"), "-pkeyopt", "rsa_padding_mode:oaep", "-in",
             Path("answer.bin"), "-out", Path("answer.txt")});
    return ReadFile(Path("answer.txt"));
  }
  // Works in both directions with base64 on a single line as the encrypted form. The fixed file
  // names are overwritten by each call, so calls on one peer must not overlap.
  std::string Aes(bool encrypt, const std::string& keyHex, const std::string& ivHex, const std::string& text) {
    WriteFile(Path("aes.in"), text);
    std::vector<std::string> args = {"enc", "-aes-256-cbc", "-K", keyHex, "-iv", ivHex, "-a", "-A",
                                     "-in", Path("aes.in"), "-out", Path("aes.out")};
    // The option goes in right after "enc", which has to stay first as the name of the openssl
    // command.
    if (!encrypt) args.insert(args.begin() + 1, "-d");
    OpenSsl(args);
    return Trim(ReadFile(Path("aes.out")));
  }
  // Turns a base64 key or IV from a tag into the hex that openssl's -K and -iv take. Without -A
  // openssl reads base64 by lines, hence the added line end; 32 bytes make 44 characters, which
  // fits on one line.
  std::string Base64ToHex(const std::string& base64) {
    WriteFile(Path("b64"), base64 + "\n");
    OpenSsl({"base64", "-d", "-in", Path("b64"), "-out", Path("raw")});
    return Hex(ReadFile(Path("raw")));
  }

 private:
  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }
  // Held by reference, so the folder must outlive the peer. The tests declare the TempDir before
  // the peer for this reason.
  const TempDir& dir_;
  std::string publicBase64_;
};

// Parses the newest log line, which is the request just answered as long as the test sends one at
// a time. The log must not be empty, since back() on an empty list is undefined.
rapidjson::Document LastLogEntry(const ServerUnderTest& s) {
  rapidjson::Document d;
  d.Parse(s.LogLines().back().c_str());
  return d;
}

// Gives the value of the first field with that name. When none matches, decrypted is left as the
// caller set it, so callers start it at false.
std::string LoggedValue(const rapidjson::Document& entry, const std::string& name, bool& decrypted) {
  for (const auto& field : entry["fields"].GetArray())
    if (name == field["name"].GetString()) {
      decrypted = field["decrypted"].GetBool();
      return field["value"].GetString();
    }
  return "<absent>";
}

// Sends the same fields three times: under the job key, under the meta key from the handshake, and
// under that meta key again after a restart. openssl does the client's encryption and decryption,
// so the server's own crypto code is not checked against itself.
TEST(FakeTransferServerCrypto, FieldsEncryptedWithJobKeyThenMetaKeyAreLoggedDecrypted) {
  velo::testkit::FakeTransferServerOptions options;
  options.jobKey = RandomText(32, 10);
  options.jobIv = RandomText(16, 11);
  ServerUnderTest s(options);
  TempDir work;
  OpenSslPeer peer(work);

  // Encrypts the values and leaves the field names plain. The action and the transfer id are
  // encrypted too, so no value in the form tells in plain text which key was used.
  auto encryptedForm = [&](const std::string& keyHex, const std::string& ivHex,
                           const std::vector<std::pair<std::string, std::string>>& fields) {
    CurlForm form;
    for (const auto& [name, value] : fields) form.Field(name, peer.Aes(true, keyHex, ivHex, value));
    return form;
  };
  // The values include a two-byte UTF-8 character and a backslash, which must survive decryption
  // and the JSON escaping of the log.
  const std::vector<std::pair<std::string, std::string>> announce = {{"_action", "getFileInfo"},
                                                                     {"_transferId", "T-crypto"},
                                                                     {"_orig_filename", "caf\xC3\xA9.txt"},
                                                                     {"_folder", "a\\b"},
                                                                     {"_filesize", "12"}};

  // Before the handshake the agent encrypts with its own job key.
  const std::string jobKey = Hex(options.jobKey), jobIv = Hex(options.jobIv);
  HttpReply reply = PostForm(s.server->url(), encryptedForm(jobKey, jobIv, announce));
  ASSERT_EQ(reply.status, 200) << reply.raw;
  EXPECT_EQ(Tag(peer.Aes(false, jobKey, jobIv, reply.body), "file_code"), "0");
  {
    const rapidjson::Document entry = LastLogEntry(s);
    EXPECT_STREQ(entry["key"].GetString(), "job");
    bool decrypted = false;
    EXPECT_EQ(LoggedValue(entry, "_orig_filename", decrypted), "caf\xC3\xA9.txt");
    EXPECT_TRUE(decrypted);
  }

  // The handshake: the answer comes RSA-encrypted to the agent's key and
  // carries the meta key.
  CurlForm handshake;
  // The handshake fields go out unencrypted, although the server has a job key, and the answer
  // comes back under the public key sent with them.
  handshake.Field("_action", "getServerInfo")
      .Field("_velotra", "MultiSessionUpload")
      .Field("_transferId", "T-crypto")
      .Field("_public", peer.publicBase64());
  reply = PostForm(s.server->url(), handshake);
  ASSERT_EQ(reply.status, 200) << reply.raw;
  const std::string tags = peer.RsaAnswer(reply.body);
  EXPECT_EQ(Tag(tags, "file_code"), "0");
  EXPECT_EQ(Tag(tags, "receiver_id"), "fake-receiver");
  const std::string metaKey = peer.Base64ToHex(Tag(tags, "meta_key"));
  const std::string metaIv = peer.Base64ToHex(Tag(tags, "meta_iv"));
  // 64 hex digits are a 32-byte AES-256 key, and 32 digits a 16-byte IV. A wrong length would make
  // the openssl calls below fail in a less obvious way.
  ASSERT_EQ(metaKey.size(), 64u);
  ASSERT_EQ(metaIv.size(), 32u);

  reply = PostForm(s.server->url(), encryptedForm(metaKey, metaIv, announce));
  ASSERT_EQ(reply.status, 200) << reply.raw;
  EXPECT_EQ(Tag(peer.Aes(false, metaKey, metaIv, reply.body), "file_code"), "0");
  const rapidjson::Document entry = LastLogEntry(s);
  // Same fields as before, but the log now names the meta key, and the answer is read with that
  // key too.
  EXPECT_STREQ(entry["key"].GetString(), "meta");
  EXPECT_STREQ(entry["answerForm"].GetString(), "aes");
  for (const auto& [name, value] : announce) {
    bool decrypted = false;
    EXPECT_EQ(LoggedValue(entry, name, decrypted), value) << name;
    EXPECT_TRUE(decrypted) << name;
  }

  // The meta key survives a restart of the server.
  s.Restart();
  // No new handshake is made after the restart, so the server must have kept the key it issued.
  // The URL is asked for again instead of being reused from before.
  reply = PostForm(s.server->url(), encryptedForm(metaKey, metaIv, announce));
  EXPECT_EQ(Tag(peer.Aes(false, metaKey, metaIv, reply.body), "file_code"), "0");
}

// Runs each case through one server with a set verify key. A wrong or empty key is still a 200
// with file_code 1 inside the encrypted answer; a missing public key is a 400, even with the right
// verify key, because there is nothing to encrypt the answer to.
TEST(FakeTransferServerCrypto, VerifyKeyAnswersOnlyInThePublicKeyForm) {
  velo::testkit::FakeTransferServerOptions options;
  options.upload.verifyKey = "vk-123";
  ServerUnderTest s(options);
  TempDir work;
  OpenSslPeer peer(work);
  struct Case {
    const char* what;
    const char* verifyKey;
    bool withPublic;
    int status;
    const char* code;
  } cases[] = {
      {"right key", "vk-123", true, 200, "0"},
      {"wrong key", "vk-124", true, 200, "1"},
      {"no key", "", true, 200, "1"},
      {"no public key to answer to", "vk-123", false, 400, ""},
  };
  for (const Case& c : cases) {
    CurlForm form;
    form.Field("_action", "getVerifyKey")
        .Field("_velotra", "MultiSessionUpload")
        .Field("_transferId", "T-verify")
        .Field("_verifyKey", c.verifyKey);
    if (c.withPublic) form.Field("_public", peer.publicBase64());
    const HttpReply reply = PostForm(s.server->url(), form);
    EXPECT_EQ(reply.status, c.status) << c.what;
    // The refusal is not encrypted to the peer's key, so RsaAnswer is called for the 200 cases
    // alone.
    if (c.status == 200) {
      EXPECT_EQ(Tag(peer.RsaAnswer(reply.body), "file_code"), c.code) << c.what;
    }
  }
}

}  // namespace
}  // namespace velo::test
