/*
 * Drives a transfer's own log through real files and checks what lands on disk: which folder and
 * kind of file an entry goes to, what form it takes, and when it is dropped. The fixture gives
 * each test a temporary root and resets the log root, and Options builds the shared job options
 * whose switches gate the levels. A typical test makes a log from such options, writes with a
 * level and a flag word, then reads the day's file back through Contents. The name tests need no
 * disk, as they only map ids to folder names. The last test writes from many threads and parses
 * the files to find torn, lost or doubled entries.
 */
#include "common/VeloTransferLog.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "tests/common/LogTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using velo::test::ReadFile;
using velo::test::ScopedVeloRoot;
using velo::test::WriteFile;
namespace fs = std::filesystem;

// Kind words and levels are parallel lists: index i of one belongs to index i of the other, and
// the loops below rely on that order.
const auto& kKindWords = velo::test::kLogKindWords;
const auto& kLevels = velo::test::kLogLevels;
const std::string& kTimeStamp = velo::test::kLogTimeStamp;
const std::string& kSeparator = velo::test::kLogSeparator;

std::string Today(const char* kind) { return velo::test::TodayLogName(kind); }

// Makes an id readable in failure messages. Bytes outside printable ASCII become \xNN, and the
// result is cut to 40 characters, followed by the byte count of the raw id: 200 times 'a' prints
// as 40 of them and "...(200)".
std::string Printable(const std::string& id) {
  std::string out;
  for (const char c : id) {
    // Holds for signed and unsigned char alike: a byte such as 0xFF is either negative and fails
    // the first test, or 255 and fails the second.
    if (c >= 0x20 && c < 0x7f) {
      out += c;
    } else {
      char hex[8];
      // Without the cast a negative char would be widened with its sign and print as ffffffff
      // instead of ff. Four characters and the terminator fit in the buffer.
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      out += hex;
    }
  }
  return out.size() > 40 ? out.substr(0, 40) + "...(" + std::to_string(id.size()) + ")" : out;
}

// The tests fill this by position, so the order of the members is part of the meaning of every
// braced list below. Reordering them would silently change which switch a case turns on.
struct Switches {
  bool basic = false, http = false, debug = false, mt = false, detail = false;
};

// The caller may keep the returned pointer and change a switch after the log is made, which is how
// the tests check that switches are read at each write.
boost::shared_ptr<CPropertyDataBase> Options(const std::string& transferId, Switches s = {}) {
  auto options = boost::make_shared<CPropertyDataBase>();
  options->transferId = transferId;
  options->basicLog = s.basic;
  options->httpLog = s.http;
  options->debugLog = s.debug;
  options->MTLog = s.mt;
  options->isDetailLog = s.detail;
  return options;
}

// Detail stays off here, so a log made as detail-only with these switches writes nothing.
const Switches kAllOn{true, true, true, true, false};

// Each test gets its own VELOTRA_ROOT and the default log root.
class VeloTransferLogTest : public ::testing::Test {
 protected:
  void SetUp() override { SetRoot("C:\\Logs\\"); }
  // The reset is repeated after the test because some tests move the log root, and the next one
  // must not inherit that.
  void TearDown() override { SetRoot("C:\\Logs\\"); }

  static void SetRoot(const std::string& root) { velo::test::SetLogRoot(root); }

  fs::path ServiceFolder() const { return root_.path() / "Logs" / "VELOTRA"; }
  // Joins the id unchanged, so it fits only ids that are their own folder name. For others the
  // expected path has to be built from TransferFolderName.
  fs::path TransferFolder(const std::string& id) const { return ServiceFolder() / id; }
  // A missing file reads as empty text, so tests that care about absence ask fs::exists instead.
  static std::string Contents(const fs::path& file) { return fs::exists(file) ? ReadFile(file) : ""; }

  // As a member it is built before SetUp and destroyed after TearDown, so the root is in place for
  // both.
  ScopedVeloRoot root_;
};

// Replaces each time stamp by "<T>" so that entries of two logs compare.
std::string WithoutTimeStamps(const std::string& text) {
  // The time stamp constant is a regex pattern, not a sample text.
  return std::regex_replace(text, std::regex(kTimeStamp), "<T>");
}

}  // namespace

TEST_F(VeloTransferLogTest, WritesEachLevelIntoTheTransferFolderInTheServiceLogForm) {
  CVeloTransferLog log(false, Options("T-1", kAllOn));
  // Flag word 7 asks for the full form: time stamp, header line and closing separator. Flag word 0
  // writes the bare text and 1 only the time stamp and a tab.
  for (int level : kLevels) log.Write(level, 7, L"text of level " + std::to_wstring(level) + L"\r\n");

  EXPECT_EQ(log.GetFolder(), Utf8ToWide(TransferFolder("T-1").string()));
  for (int i = 0; i < 6; ++i) {
    const std::string header = WideToUtf8(CVeloLog::HeaderLine(kLevels[i]));
    // Header and separator enter the pattern unescaped, so they must hold no characters with a
    // special meaning in a regex. The match covers the whole file, which also proves that it holds
    // exactly one entry.
    const std::regex form(kTimeStamp + "\t" + header + "text of level " + std::to_string(kLevels[i]) + "\r\n" +
                          kSeparator);
    const std::string text = Contents(TransferFolder("T-1") / Today(kKindWords[i]));
    EXPECT_TRUE(std::regex_match(text, form)) << kKindWords[i] << ": [" << text << "]";
    // Nothing of the transfer's reaches the service log's files.
    EXPECT_FALSE(fs::exists(ServiceFolder() / Today(kKindWords[i]))) << kKindWords[i];
  }
}

TEST_F(VeloTransferLogTest, EntryFormMatchesTheServiceLogForEveryFlagWord) {
  const auto options = Options("same-form", kAllOn);
  CVeloTransferLog log(false, options);
  for (int level : {1, 2, 16}) {
    // Goes one past 7, so a flag word with none of the three low bits set but not zero is compared
    // as well.
    for (int flags = 0; flags < 9; ++flags) {
      const std::wstring text = L"level " + std::to_wstring(level) + L" flags " + std::to_wstring(flags) + L"\r\n";
      log.Write(level, flags, text);
      // The service log gets the same options, so both logs pass the same switches and any
      // difference left is one of form.
      CVeloLog(false, options).Write(level, flags, text);
    }
  }
  // Indexes of the kinds for levels 1, 2 and 16 written above.
  for (int kind : {0, 1, 4}) {
    const std::string transfer = Contents(TransferFolder("same-form") / Today(kKindWords[kind]));
    const std::string service = Contents(ServiceFolder() / Today(kKindWords[kind]));
    // Two missing files would both read as empty and compare equal, so the text must be shown to
    // exist first.
    EXPECT_FALSE(transfer.empty()) << kKindWords[kind];
    EXPECT_EQ(WithoutTimeStamps(transfer), WithoutTimeStamps(service)) << kKindWords[kind];
  }
}

TEST_F(VeloTransferLogTest, JobSwitchesGateLevels1_2_4_And8) {
  struct Case {
    Switches switches;
    bool detailOnly;
    std::set<int> written;  // of the levels 1, 2, 4, 8, 16, 32, 0, 3, 64
  };
  // Switches are listed as basic, http, debug, mt, detail. Levels 16 and 32 have no switch of
  // their own and appear in each row but the seventh, where detail-only without the detail switch
  // drops even errors. In the last row detail is on, so 8 passes through mt along with 16 and 32.
  const std::vector<Case> cases = {
      {{}, false, {16, 32}},
      {{true, false, false, false, false}, false, {1, 16, 32}},
      {{false, true, false, false, false}, false, {2, 16, 32}},
      {{false, false, true, false, false}, false, {4, 16, 32}},
      {{false, false, false, true, false}, false, {8, 16, 32}},
      {{true, true, true, true, false}, false, {1, 2, 4, 8, 16, 32}},
      {{true, true, true, true, false}, true, {}},  // detail-only without the detail switch
      {{false, false, false, true, true}, true, {8, 16, 32}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A folder for each case keeps files of an earlier case from being counted in a later one.
    const std::string id = "case-" + std::to_string(n++);
    CVeloTransferLog log(c.detailOnly, Options(id, c.switches));
    for (int level : {1, 2, 4, 8, 16, 32, 0, 3, 64}) log.Write(level, 1, L"x\r\n");
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(fs::exists(TransferFolder(id) / Today(kKindWords[i])), c.written.count(kLevels[i]) == 1)
          << id << " level " << kLevels[i];
    }
    // Nothing else: no file for the other level values.
    if (fs::exists(TransferFolder(id))) {
      size_t files = 0;
      for (const auto& entry : fs::directory_iterator(TransferFolder(id))) {
        (void)entry;
        ++files;
      }
      // Levels 0, 3 and 64 must leave no file under any name, which the check by known kind words
      // could not notice.
      EXPECT_EQ(files, c.written.size()) << id;
    }
  }
}

TEST_F(VeloTransferLogTest, MTSwitchFollowsTheOptionsLive) {
  const auto options = Options("live", {});
  CVeloTransferLog log(false, options);
  log.Write(8, 0, L"dropped\r\n");
  // The log shares the options object and asks it at each write, so only the entry written while
  // the switch is on arrives.
  options->MTLog = true;
  log.Write(8, 0, L"kept\r\n");
  options->MTLog = false;
  log.Write(8, 0, L"dropped again\r\n");
  EXPECT_EQ(Contents(TransferFolder("live") / Today("MFTTRANSFER")), "kept\r\n");
}

TEST_F(VeloTransferLogTest, WriteAKeepsTheCallersLevel) {
  const auto options = Options("narrow", {});
  CVeloTransferLog log(false, options);
  log.WriteA(4, "debug off\r\n", 0);
  options->debugLog = true;
  // The first three bytes are one valid UTF-8 character and must survive; the lone 0xFF is invalid
  // and is dropped, leaving "bad byte".
  log.WriteA(4, "\xED\x95\x9C bad\xFF byte\r\n", 0);
  // The explicit length of 10 carries the NUL into the string. The text ends at that NUL, so its
  // line end is lost too and the file closes with "cut".
  log.WriteA(4, std::string("cut\0here\r\n", 10), 1);
  log.WriteA(32, "transfer error\r\n", 0);
  const std::string debug = Contents(TransferFolder("narrow") / Today("DEBUG"));
  EXPECT_TRUE(std::regex_match(debug, std::regex("\xED\x95\x9C bad byte\r\n" + kTimeStamp + "\tcut"))) << debug;
  EXPECT_EQ(Contents(TransferFolder("narrow") / Today("TRANSFERERROR")), "transfer error\r\n");
  // Level 32 went to its own file rather than being turned into a plain error.
  EXPECT_FALSE(fs::exists(TransferFolder("narrow") / Today("ERROR")));
}

TEST_F(VeloTransferLogTest, ALogPassedAsTheServiceLogStillWritesToTheTransfersFiles) {
  const auto options = Options("by-base", {});
  CVeloTransferLog transferLog(false, options);
  // Calls go through the base type from here on, so the checks fail if a write or a switch query
  // is not dispatched to the transfer log.
  CVeloLog& log = transferLog;
  log.Write(CVeloLog::kMftTransfer, CVeloLog::kLine, L"dropped: MTLog is off\r\n");
  EXPECT_FALSE(log.IsOn(CVeloLog::kMftTransfer)) << "the transfer log's own switch holds";
  log.Write(CVeloLog::kError, 0, L"wide\r\n");
  // Through the base this narrow call with a first argument of 0 lands in the error file, without
  // a time stamp.
  log.WriteA(0, "narrow\r\n");
  EXPECT_EQ(Contents(TransferFolder("by-base") / Today("ERROR")), "wide\r\nnarrow\r\n");
  EXPECT_FALSE(fs::exists(ServiceFolder() / Today("ERROR")));
  EXPECT_FALSE(fs::exists(TransferFolder("by-base") / Today("MFTTRANSFER")));
}

TEST_F(VeloTransferLogTest, TransferFolderIsCreatedByTheFirstEntry) {
  CVeloTransferLog log(false, Options("lazy"));
  EXPECT_TRUE(fs::is_directory(ServiceFolder()));  // the service log's Init made it
  EXPECT_FALSE(fs::exists(TransferFolder("lazy")));
  log.Write(16, 0, L"first\r\n");
  EXPECT_EQ(Contents(TransferFolder("lazy") / Today("ERROR")), "first\r\n");
}

TEST_F(VeloTransferLogTest, FolderThatCannotBeCreatedDropsEntriesQuietly) {
  CVeloTransferLog probe(false, Options("probe"));  // makes the VELOTRA folder
  // A plain file already holds the folder's name, so the directory cannot be made when the first
  // entry arrives.
  WriteFile(TransferFolder("blocked"), "a file in the folder's place");
  CVeloTransferLog log(false, Options("blocked"));
  EXPECT_NO_THROW(log.Write(16, 1, L"lost\r\n"));
  EXPECT_NO_THROW(log.WriteA(32, "lost too\r\n", 1));
  EXPECT_EQ(ReadFile(TransferFolder("blocked")), "a file in the folder's place");
}

TEST_F(VeloTransferLogTest, KindWhoseFileCannotBeOpenedIsSilentAndOthersGoOn) {
  fs::create_directories(TransferFolder("T") / Today("ERROR"));  // a folder in the file's place
  CVeloTransferLog log(false, Options("T"));
  log.Write(16, 1, L"lost\r\n");
  log.Write(32, 0, L"kept\r\n");
  EXPECT_TRUE(fs::is_directory(TransferFolder("T") / Today("ERROR")));
  EXPECT_EQ(Contents(TransferFolder("T") / Today("TRANSFERERROR")), "kept\r\n");
}

TEST_F(VeloTransferLogTest, NamesAreFixedWhenTheLogIsMade) {
  CVeloTransferLog log(false, Options("fixed"));
  log.Write(16, 0, L"one\r\n");
  // A later change of the log root moves the service log, not this object.
  SetRoot("C:\\Elsewhere\\");
  log.Write(16, 0, L"two\r\n");
  log.Write(32, 0, L"three\r\n");
  EXPECT_EQ(Contents(TransferFolder("fixed") / Today("ERROR")), "one\r\ntwo\r\n");
  EXPECT_EQ(Contents(TransferFolder("fixed") / Today("TRANSFERERROR")), "three\r\n");
  EXPECT_FALSE(fs::exists(root_.path() / "Elsewhere" / "VELOTRA" / "fixed"));
  // A log made now follows the new root.
  CVeloTransferLog(false, Options("fixed")).Write(16, 0, L"four\r\n");
  EXPECT_EQ(Contents(root_.path() / "Elsewhere" / "VELOTRA" / "fixed" / Today("ERROR")), "four\r\n");
}

TEST_F(VeloTransferLogTest, TwoLogsOfOneTransferAppendToTheSameFiles) {
  CVeloTransferLog manager(false, Options("shared"));
  CVeloTransferLog page(false, Options("shared"));
  manager.Write(16, 0, L"manager\r\n");
  page.Write(16, 0, L"page\r\n");
  // The third write must follow the other log's entry. A log that kept its own write position
  // would overwrite "page" here.
  manager.Write(16, 0, L"manager again\r\n");
  EXPECT_EQ(Contents(TransferFolder("shared") / Today("ERROR")), "manager\r\npage\r\nmanager again\r\n");
}

TEST_F(VeloTransferLogTest, EveryRepeatedLineOfATransferIsWritten) {
  // The service log folds repeats; a transfer's own log keeps every line,
  // also one the service log has just written.
  CVeloLog().Write(16, 0, L"same\r\n");
  CVeloTransferLog log(false, Options("T-1"));
  for (int i = 0; i < 3; ++i) log.Write(16, 0, L"same\r\n");
  EXPECT_EQ(Contents(TransferFolder("T-1") / Today("ERROR")), "same\r\nsame\r\nsame\r\n");
}

TEST_F(VeloTransferLogTest, EmptyTransferIdWritesIntoTheServiceLogFiles) {
  CVeloTransferLog log(false, Options(""));
  // With no id there is no subfolder: the transfer log's folder is the service folder itself.
  EXPECT_EQ(log.GetFolder(), Utf8ToWide(ServiceFolder().string()));
  log.Write(16, 0, L"from the job\r\n");
  CVeloLog().Write(16, 0, L"from the service\r\n");
  EXPECT_EQ(Contents(ServiceFolder() / Today("ERROR")), "from the job\r\nfrom the service\r\n");
}

TEST(VeloTransferLogName, PlainIdsAreTheirOwnFolderName) {
  // Dots are harmless inside a name: only the exact names "." and ".." are refused as plain. The
  // last id has the greatest length still taken unchanged.
  const std::string cases[] = {
      "T", "0f8fad5b-d9cb-469f-a165-70867728950e", "a.b_c-D", "...", ".hidden", "x..y",
      std::string(CVeloTransferLog::kMaxPlainFolderName, 'a'),
  };
  for (const auto& id : cases) EXPECT_EQ(CVeloTransferLog::TransferFolderName(id), id) << Printable(id);
  EXPECT_EQ(CVeloTransferLog::TransferFolderName(""), "");
}

TEST(VeloTransferLogName, OtherIdsGetADistinctDerivedName) {
  // "~sha256-00" looks like a derived name and so must be hashed itself, or an id could claim
  // another's folder. The two ids with a NUL differ only after it, which shows that the whole
  // string is hashed.
  const std::string cases[] = {
      "../x", "/etc", "a/b", "..", ".", std::string(200, 'a'),
      std::string(CVeloTransferLog::kMaxPlainFolderName + 1, 'a'), "a\\b", "..\\..\\x", "with space",
      "caf\xC3\xA9", "bad\xFF", std::string("nul\0x", 5), std::string("nul\0y", 5), "~sha256-00", "C:x",
  };
  std::set<std::string> names;
  for (const auto& id : cases) {
    const std::string name = CVeloTransferLog::TransferFolderName(id);
    EXPECT_TRUE(std::regex_match(name, std::regex("~sha256-[0-9a-f]{64}"))) << Printable(id) << " -> " << name;
    EXPECT_TRUE(names.insert(name).second) << Printable(id);
    EXPECT_EQ(CVeloTransferLog::TransferFolderName(id), name) << "stable for " << Printable(id);
  }
  // The SHA-256 of "..", so that other tools can find the folder.
  EXPECT_EQ(CVeloTransferLog::TransferFolderName(".."),
            "~sha256-5ec1f7e700f37c3d0b2981d04855fc34b94aaa15457b05ca571817442d228f81");
}

TEST_F(VeloTransferLogTest, HostileIdsStayInsideTheLogFolder) {
  const std::string cases[] = {
      "../x", "/etc", "a/b", "..", "", ".", std::string(200, 'z'), "../../escape",
      "a\\..\\..\\b", "/", "x/../../y", std::string("nul\0/../../z", 12),
  };
  for (const auto& id : cases) {
    CVeloTransferLog log(false, Options(id));
    log.Write(16, 0, L"hostile\r\n");
    const fs::path expected = ServiceFolder() / CVeloTransferLog::TransferFolderName(id);
    // Both sides are resolved first, so that symbolic links or spelling differences in the root do
    // not count as a mismatch.
    EXPECT_EQ(fs::weakly_canonical(fs::path(WideToUtf8(log.GetFolder()))), fs::weakly_canonical(expected))
        << Printable(id);
    EXPECT_NE(Contents(expected / Today("ERROR")).find("hostile\r\n"), std::string::npos) << Printable(id);
  }
  // Every file made anywhere under the test's root lies in the VELOTRA folder
  // or one folder below it.
  const fs::path folder = fs::weakly_canonical(ServiceFolder());
  for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
    if (!entry.is_regular_file()) continue;
    const fs::path parent = fs::weakly_canonical(entry.path()).parent_path();
    // The empty id writes directly into the service folder; the other ids get one folder below it.
    EXPECT_TRUE(parent == folder || parent.parent_path() == folder) << entry.path();
  }
  // The walk above sees only the test's root, so an absolute id needs its own check. The next two
  // are where "../../escape" and "../x" would land if joined to the service folder as they stand.
  EXPECT_FALSE(fs::exists(fs::path("/etc") / Today("ERROR")));
  EXPECT_FALSE(fs::exists(root_.path() / "escape"));
  EXPECT_FALSE(fs::exists(root_.path() / "Logs" / "x"));
}

TEST_F(VeloTransferLogTest, ManyThreadsOnOneLogInterleaveNoLine) {
  constexpr int kThreads = 12;
  constexpr int kLines = 200;
  const auto log = boost::make_shared<CVeloTransferLog>(false, Options("busy", kAllOn));
  // Long lines (within the bound on a line) make a torn write likely to
  // show.
  const std::wstring padding(1000, L'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while threads run. The
    // log and padding outlive the threads, which are joined below.
    threads.emplace_back([t, &log, &padding] {
      for (int n = 0; n < kLines; ++n) {
        const std::wstring id = std::to_wstring(t) + L" " + std::to_wstring(n);
        log->Write(16, 1, L"thread " + id + L" " + padding + L"\r\n");
        log->Write(8, 7, L"block " + id + L"\r\nsecond line\r\n");
        // Narrow and wide entries share the error file, so the two ways of writing are also tested
        // against each other.
        log->WriteA(16, "narrow " + WideToUtf8(id) + "\r\n", 1);
      }
    });
  }
  for (auto& th : threads) th.join();

  {
    const std::string text = Contents(TransferFolder("busy") / Today("ERROR"));
    // Groups are kind, thread, number and padding. The numbering holds only while the time stamp
    // pattern has no capturing group of its own.
    const std::regex line("^" + kTimeStamp + "\t(thread|narrow) (\\d+) (\\d+)( p{1000})?$");
    std::set<std::tuple<std::string, int, int>> seen;
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = text.find("\r\n", start);
      ASSERT_NE(end, std::string::npos);
      const std::string one = text.substr(start, end - start);
      std::smatch m;
      ASSERT_TRUE(std::regex_match(one, m, line)) << "[" << one.substr(0, 200) << "]";
      // Padding belongs to wide entries only; a narrow line with it, or a wide one without, is a
      // mix of two entries.
      ASSERT_EQ(m[1] == "thread", m[4].matched) << one.substr(0, 200);
      // A repeated triple fails the insert, and the count after the loop shows that none is
      // missing: 2 x 12 x 200 = 4800 lines.
      EXPECT_TRUE(seen.insert({m[1], std::stoi(m[2]), std::stoi(m[3])}).second) << one.substr(0, 200);
      start = end + 2;
    }
    EXPECT_EQ(seen.size(), size_t{2} * kThreads * kLines);
  }
  {
    const std::string text = Contents(TransferFolder("busy") / Today("MFTTRANSFER"));
    const std::regex block(kTimeStamp + "\t" + WideToUtf8(CVeloLog::HeaderLine(8)) +
                           "block (\\d+) (\\d+)\r\nsecond line\r\n");
    std::set<std::pair<int, int>> seen;
    size_t start = 0;
    while (start < text.size()) {
      // These entries span several lines, so they are split at the separator, searched here as
      // literal text. The piece handed to the regex ends before it, which is why the pattern
      // leaves it out.
      const size_t end = text.find(kSeparator, start);
      ASSERT_NE(end, std::string::npos);
      const std::string one = text.substr(start, end - start);
      std::smatch m;
      ASSERT_TRUE(std::regex_match(one, m, block)) << "[" << one << "]";
      EXPECT_TRUE(seen.insert({std::stoi(m[1]), std::stoi(m[2])}).second) << one;
      start = end + kSeparator.size();
    }
    // 12 x 200 = 2400 distinct blocks, one for each thread and number.
    EXPECT_EQ(seen.size(), size_t{kThreads} * kLines);
  }
}
