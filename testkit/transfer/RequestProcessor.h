#pragma once
// One protocol request of the fake transfer server, from its head to its
// answer: the body is fed in pieces; form fields are collected, file parts
// streamed to the action's call. Once the fields before the first file part
// are known (or the body ended) the request is resolved: the key that
// encrypts its field values is found by decrypting "_action", every value is
// decrypted, the action's call is created and the fault script is asked
// whether a rule fires. The connection code does the reading, writing and
// timing; this class decides.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "testkit/transfer/ActionRequest.h"
#include "testkit/transfer/FaultScript.h"
#include "testkit/transfer/MultipartReader.h"
#include "testkit/transfer/PeerKeys.h"

namespace velo::testkit {

struct EncodedAnswer {
  int status = 200;
  std::string body;
  std::string contentType = "text/html; charset=UTF-8";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string form = "plain";  // "plain", "aes" or "rsa"
  std::string code;            // file_code of a tagged answer
  std::shared_ptr<BodySource> stream;  // a body sent piece by piece instead of body
};

class RequestProcessor : public MultipartListener {
 public:
  RequestProcessor(RequestHead head, const ActionRegistry& registry, PeerKeys& keys, FaultScript& faults);
  ~RequestProcessor() override;

  // False with error() when the body cannot be read as a form.
  bool Begin();
  bool Feed(const char* data, size_t size);
  // The body ended; false with error() when it was not a whole form.
  bool EndBody();
  // The body stopped early; the call keeps what it wrote true.
  void Cut();
  // Valid once resolved (after the first file part began or the body ended).
  bool resolved() const { return resolved_; }
  const std::optional<FaultRule>& fault() const { return fault_; }
  const std::string& action() const { return action_; }
  const std::string& error() const { return error_; }
  ActionRequest& request() { return request_; }
  uint64_t bodyBytes() const { return bodyBytes_; }

  // The answer (after EndBody): a 400 for a request that failed, the fault's
  // answer when a rule replaced it, else the call's answer, encoded for the
  // request's form. redirectBase is scheme://host:port of the listener,
  // plainBase that of the plain listener.
  EncodedAnswer BuildAnswer(const std::string& redirectBase, const std::string& plainBase);

 private:
  bool OnPartBegin(const MultipartPart& part) override;
  bool OnPartData(const char* data, size_t size) override;
  bool OnPartEnd() override;
  bool Fail(const std::string& why);
  bool BeginRoute();
  bool Resolve();
  void ParseUrlEncoded(const std::string& text, bool plusIsSpace);
  EncodedAnswer Encode(const Answer& answer);
  Answer FaultAnswer(const std::string& redirectBase, const std::string& plainBase);

  ActionRequest request_;
  const ActionRegistry& registry_;
  PeerKeys& keys_;
  FaultScript& faults_;
  std::unique_ptr<MultipartReader> multipart_;
  bool urlEncoded_ = false;
  bool routed_ = false, routeBodyBegun_ = false;
  std::string urlEncodedBody_;
  bool inFilePart_ = false, inTextPart_ = false, partRefused_ = false;
  uint64_t fieldBytes_ = 0, bodyBytes_ = 0;
  bool resolved_ = false, failed_ = false;
  std::string error_;
  std::string action_;
  std::unique_ptr<ActionCall> call_;
  std::optional<FaultRule> fault_;
};

}  // namespace velo::testkit
