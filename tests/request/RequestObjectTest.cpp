// Set-up operations of the request object that need no server.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "request/CurlFormField.h"
#include "request/VeloCURL.h"
#include "tests/request/RequestTestHelpers.h"

namespace {

using namespace velo::test;

// The last constructor argument chooses a multipart body or a URL-encoded one. Multipart values
// travel as they are, so the escape flag has no effect there; in an encoded body the flag decides
// field by field.
TEST(RequestObject, FormFieldEscapingDependsOnTheBodyForm) {
  CVeloCURL multipart("", 5, 30, false, "", "", true);
  multipart.AddFormField(true, L"v", L"a b");
  EXPECT_EQ(multipart.formFields.fields.at(0).wideValue, L"a b");

  CVeloCURL encoded("", 5, 30, false, "", "", false);
  encoded.AddFormField(true, L"v", L"a b");
  encoded.AddFormField(false, L"w", L"a b");
  encoded.AddFormFields({{L"x", L"1+1"}}, true);
  // A space becomes %20 rather than a plus sign, and the wide and narrow copies of the value must
  // agree.
  EXPECT_EQ(encoded.formFields.fields.at(0).wideValue, L"a%20b");
  EXPECT_EQ(encoded.formFields.fields.at(0).value, "a%20b");
  EXPECT_EQ(encoded.formFields.fields.at(1).wideValue, L"a b");
  // A literal plus has to be escaped, because form decoding would turn it into a space.
  EXPECT_EQ(encoded.formFields.fields.at(2).wideValue, L"1%2B1");
}

// Adding a name again removes the earlier field and appends the new one. Here k=1, j=2, file, k=3
// ends as j=2, file, k=3, so the position moves as well as the value.
TEST(RequestObject, FieldAddedTwiceIsSentOnceAtTheEnd) {
  CurlFormFieldList list;
  list.Add(L"k", L"1");
  list.Add(L"j", L"2");
  list.AppendFileFormField(L"f.bin", nullptr, 5);
  list.Add(L"k", L"3");
  ASSERT_EQ(list.fields.size(), 3u);
  EXPECT_EQ(list.fields[0].wideName, L"j");
  EXPECT_TRUE(list.fields[1].isFile);
  EXPECT_EQ(list.fields[1].partName, "_file");
  EXPECT_EQ(list.fields[1].contentType, "application/octet-stream");
  EXPECT_EQ(list.fields[2].wideName, L"k");
  EXPECT_EQ(list.fields[2].value, "3");
  // A text field with an empty name never replaces a file part.
  list.Add(L"", L"raw");
  EXPECT_EQ(list.fields.size(), 4u);

  // Clear puts the charset back to UTF-8 along with emptying the fields, so a caller that reuses
  // the list must set its charset again.
  list.charset = "EUC-KR";
  list.Clear();
  EXPECT_TRUE(list.fields.empty());
  EXPECT_EQ(list.charset, "UTF-8");
}

// A form built in runs kept between requests ends as the same fields, in
// the same order, as one built field by field: a later duplicate still
// replaces an earlier one, across runs and within them.
TEST(RequestObject, FieldsAddedInBuiltRunsEndAsAddedOneByOne) {
  using Field = std::pair<std::wstring, std::wstring>;
  // Traced by hand: after the first two runs the list is a, b, c, slice. The third run moves b to
  // the end as 4 and adds d, whose first value was already replaced within the run. The last run
  // moves a to the end, which leaves c, slice, b, d, a.
  const std::vector<std::vector<Field>> runs = {
      {{L"a", L"1"}, {L"b", L"2"}, {L"c", L"3"}},
      {{L"slice", L"7"}},
      {{L"b", L"4"}, {L"d", L"\u00e9"}, {L"d", L"5"}},
      {{L"a", L"6"}},
  };
  CurlFormFieldList oneByOne, inRuns;
  for (const auto& run : runs) {
    // A new list for each run, so duplicates inside a run are settled here and duplicates between
    // runs only by inRuns.Add below.
    CurlFormFieldList built;
    for (const auto& [name, value] : run) {
      oneByOne.Add(name, value);
      built.Add(name, value);
    }
    inRuns.Add(built);
  }
  const auto shape = [](const CurlFormFieldList& list) {
    std::vector<std::pair<std::string, std::string>> sent;
    for (const auto& f : list.fields) sent.emplace_back(f.name, f.value);
    return sent;
  };
  // Comparing the two lists alone would pass if both were wrong in the same way, so the expected
  // order is also spelled out.
  EXPECT_EQ(shape(inRuns), shape(oneByOne));
  EXPECT_EQ(shape(inRuns), (std::vector<std::pair<std::string, std::string>>{
                               {"c", "3"}, {"slice", "7"}, {"b", "4"}, {"d", "5"}, {"a", "6"}}));

  // A built run's file part goes as it is, never replacing a text field.
  CurlFormFieldList withFile;
  withFile.AppendFileFormField(L"f.bin", nullptr, 5);
  inRuns.Add(withFile);
  // Five text fields from the runs plus the file part.
  ASSERT_EQ(inRuns.fields.size(), 6u);
  EXPECT_TRUE(inRuns.fields.back().isFile);
}

TEST(RequestObject, NoProxyHostsAndReset) {
  CVeloCURL curl("", 5, 30, true, "", "", true);
  EXPECT_EQ(curl.noProxyHosts, "127.0.0.1,localhost");
  // The empty entry is skipped, so no double comma appears in the list.
  curl.AddNoProxyHosts({"a", "", "b"});
  EXPECT_EQ(curl.noProxyHosts, "127.0.0.1,localhost,a,b");
  curl.isPut = true;
  // Reset empties the URL set here, yet isHttps and scheme still have to match its https form
  // afterwards.
  curl.SetUrl(false, L"https://srv/x", L"");
  curl.SetUserAgent("agent");
  curl.Reset();
  EXPECT_EQ(curl.noProxyHosts, "127.0.0.1,localhost");
  EXPECT_FALSE(curl.isPut);
  EXPECT_TRUE(curl.url.empty());
  EXPECT_TRUE(curl.userAgent.empty());
  // What survives a reset.
  EXPECT_TRUE(curl.isHttps);
  EXPECT_EQ(curl.scheme, "https");
  EXPECT_TRUE(curl.useProxy);
}

// Without a provider the list is empty even though the object was made to use proxies. With one,
// the URL is handed over unchanged and the provider's list comes back as it is.
TEST(RequestObject, ProxyListComesFromTheProvider) {
  CVeloCURL curl("", 5, 30, true, "", "", true);
  EXPECT_TRUE(curl.GetProxyUrlList(L"http://srv/").empty());
  curl.proxyUrlProvider = [](const std::wstring& url) { return std::vector<std::wstring>{url + L"!"}; };
  EXPECT_EQ(curl.GetProxyUrlList(L"u"), std::vector<std::wstring>{L"u!"});
}

// The setting is global, but each request object copies it when built, so changing it later does
// not touch objects that already exist.
TEST(RequestObject, TlsVerificationSettingIsTakenAtConstruction) {
  EXPECT_TRUE(GetTlsPeerVerification());
  SetTlsPeerVerification(false);
  CVeloCURL off("", 5, 30, false, "", "", true);
  // Switched back before any check runs, which also keeps later tests in this program from
  // starting with verification off.
  SetTlsPeerVerification(true);
  CVeloCURL on("", 5, 30, false, "", "", true);
  EXPECT_FALSE(off.verifyTls);
  EXPECT_TRUE(on.verifyTls);
}

}  // namespace
