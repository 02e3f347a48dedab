#pragma once
// What the "/webpage" tests ask as the page of the tray fixture's listed
// origin, and the replies they expect, on top of a fixture derived from
// TrayFixture (whose suite's server they ask).
#include <string>

#include "server/ReplyTexts.h"
#include "tests/server/RawHttpClient.h"
#include "tests/testkit/FakeServerTestSupport.h"
#include "tests/tray/TrayFixture.h"

namespace velo::test {

template <class Fixture>
class PageActionFixture : public Fixture {
 protected:
  using Fixture::Fixture;

  // The raw reply to an action posted as the page.
  static std::string Ask(const std::string& action, const std::string& param) {
    return RawHttpClient(Fixture::httpPort_).Exchange(PageActionPost(action, param, kTrayFixturePageOrigin));
  }
  static std::string Reply(const std::string& body) { return SuccessReplyText(kTrayFixturePageOrigin, body); }
  static std::string Failure() { return FailureReplyText(kTrayFixturePageOrigin); }
  // The body of a raw reply, empty when it has none.
  static std::string Body(const std::string& reply) {
    const size_t cut = reply.find("\r\n\r\n");
    return cut == std::string::npos ? std::string() : reply.substr(cut + 4);
  }
  // The parameter of an action that names only its transfer.
  static std::string IdParam(const std::string& action, const std::string& id) {
    return R"({"action":")" + action + R"(","transferID":)" + JsonQuote(id) + "}";
  }
};

}  // namespace velo::test
