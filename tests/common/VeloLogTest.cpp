/*
 * Writes entries through CVeloLog, mostly short-lived objects, and reads back the dated files they
 * leave under a private root. The VeloLogForm tests look at composing and cutting text without any
 * file; the VeloLogTest fixture gives each test a fresh root and points the log folder into it.
 * Log folder, file names, repeat folding and account budgets are shared by all log objects, so an
 * entry goes where the last SetRoot or Init pointed, whichever object writes it. Tests that
 * replace the repeat clock must hand it back with nullptr, or later tests would run on a clock
 * that stands still.
 */
#include "common/VeloLog.h"
#include "common/VeloLogRepeats.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/VeloTransferLog.h"
#include "tests/common/LogTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using velo::test::ReadFile;
using velo::test::ScopedVeloRoot;
using velo::test::WriteFile;
namespace fs = std::filesystem;

// These tables share one index: index 0 is level 1 and BASIC, index 4 is level 16 and ERROR, index
// 5 is level 32 and TRANSFERERROR. FileOf and Contents take this index and not the level.
const auto& kKindWords = velo::test::kLogKindWords;
const auto& kLevels = velo::test::kLogLevels;
const std::string& kTimeStamp = velo::test::kLogTimeStamp;
const std::string& kSeparator = velo::test::kLogSeparator;

std::string Today(const char* kind) { return velo::test::TodayLogName(kind); }

// Each test gets its own VELOTRA_ROOT, and the log root goes back to its
// default afterwards.
class VeloLogTest : public ::testing::Test {
 protected:
  void SetUp() override { SetRoot("C:\\Logs\\"); }
  // Runs while root_ still stands, so the log does not keep a folder that a test chose for itself.
  void TearDown() override { SetRoot("C:\\Logs\\"); }

  static void SetRoot(const std::string& root) { velo::test::SetLogRoot(root); }

  fs::path Folder() const { return root_.path() / "Logs" / "VELOTRA"; }
  fs::path FileOf(int kindIndex) const { return Folder() / Today(kKindWords[kindIndex]); }
  // A missing file reads as empty text, so a test fails on its comparison and not on an error
  // while reading.
  std::string Contents(int kindIndex) const {
    return fs::exists(FileOf(kindIndex)) ? ReadFile(FileOf(kindIndex)) : std::string();
  }

  // The order of the five switches is basic, http, debug, MT, detail. The object is shared with
  // the logs that get it, so a test can flip a switch after handing it over.
  static boost::shared_ptr<CPropertyDataBase> Options(bool basic, bool http, bool debug, bool mt,
                                                      bool detail) {
    auto options = boost::make_shared<CPropertyDataBase>();
    options->basicLog = basic;
    options->httpLog = http;
    options->debugLog = debug;
    options->MTLog = mt;
    options->isDetailLog = detail;
    return options;
  }

  ScopedVeloRoot root_;
};

}  // namespace

TEST(VeloLogForm, TimeStampIsBoostSimpleForm) {
  using namespace boost::posix_time;
  using boost::gregorian::date;
  struct Case {
    ptime time;
    const wchar_t* text;
  };
  const Case cases[] = {
      {ptime(date(2026, 12, 12), hours(10) + minutes(21) + seconds(30)), L"2026-Dec-12 10:21:30"},
      {ptime(date(2026, 12, 12), hours(10) + minutes(21) + seconds(30) + microseconds(123456)),
       L"2026-Dec-12 10:21:30.123456"},
      {ptime(date(2027, 1, 3), hours(0) + microseconds(5)), L"2027-Jan-03 00:00:00.000005"},
  };
  // The fraction is left out when it is zero and otherwise has six digits, so 5 microseconds read
  // .000005 and the length of a time stamp varies.
  for (const auto& c : cases) EXPECT_EQ(CVeloLog::FormatTimeStamp(c.time), c.text);
}

TEST(VeloLogForm, HeaderLinesAndSeparator) {
  // Indexed like kLevels. The first title is empty because level 1 has no header, so the loop
  // starts at 1.
  const std::wstring titles[] = {L"", L"HTTP", L"Debug", L"MFTTransfer", L"Error", L"Transfer Error"};
  EXPECT_EQ(CVeloLog::HeaderLine(1), L"");
  for (int i = 1; i < 6; ++i) {
    const std::wstring bar(25, L'=');
    EXPECT_EQ(CVeloLog::HeaderLine(kLevels[i]), bar + L" " + titles[i] + L" Log Message " + bar + L"\r\n")
        << "level " << kLevels[i];
  }
  EXPECT_EQ(CVeloLog::HeaderLine(2),
            L"========================= HTTP Log Message =========================\r\n");
  EXPECT_EQ(CVeloLog::HeaderLine(32),
            L"========================= Transfer Error Log Message =========================\r\n");
  // 3 is not a level of its own but the bits of 1 and 2 together, and gets no header.
  EXPECT_EQ(CVeloLog::HeaderLine(3), L"");
  EXPECT_EQ(CVeloLog::SeparatorLine(),
            L"\r\n-----------------------------------------------------------------------\r\n");
}

TEST(VeloLogForm, DatedFileNames) {
  std::tm date{};
  // tm counts years from 1900 and months from 0, so 127 and 0 stand for January 2027. Month and
  // day must come out with two digits.
  date.tm_year = 2027 - 1900;
  date.tm_mon = 0;
  date.tm_mday = 5;
  const auto names = CVeloLog::DatedFileNames(date);
  EXPECT_EQ(names[0], L"2027-01-05_VELOTRA_BASIC.LOG");
  EXPECT_EQ(names[1], L"2027-01-05_VELOTRA_HTTP.LOG");
  EXPECT_EQ(names[2], L"2027-01-05_VELOTRA_DEBUG.LOG");
  EXPECT_EQ(names[3], L"2027-01-05_VELOTRA_MFTTRANSFER.LOG");
  EXPECT_EQ(names[4], L"2027-01-05_VELOTRA_ERROR.LOG");
  EXPECT_EQ(names[5], L"2027-01-05_VELOTRA_TRANSFERERROR.LOG");
}

TEST_F(VeloLogTest, EachLevelGoesToItsOwnFileWithHeaderAndSeparator) {
  const auto options = Options(true, true, true, true, false);
  for (int i = 0; i < 6; ++i) {
    CVeloLog(false, options).Write(kLevels[i], 7, L"text of level " + std::to_wstring(kLevels[i]) + L"\r\n");
  }
  for (int i = 0; i < 6; ++i) {
    const std::string header = WideToUtf8(CVeloLog::HeaderLine(kLevels[i]));
    // The header has only letters, blanks, equal signs and a line end, none of them special in a
    // regular expression, so it can go in without escaping. For level 1 it is empty, and the text
    // follows the tab directly.
    const std::regex form(kTimeStamp + "\t" + header + "text of level " + std::to_string(kLevels[i]) +
                          "\r\n" + kSeparator);
    const std::string text = Contents(i);
    EXPECT_TRUE(std::regex_match(text, form)) << kKindWords[i] << ": [" << text << "]";
  }
  // Nothing but the six files.
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(Folder())) {
    (void)entry;
    ++files;
  }
  // An entry that also reached a file of another name would raise this count, which the six checks
  // above would not notice.
  EXPECT_EQ(files, 6u);
}

TEST_F(VeloLogTest, FlagBitsComposeTheEntry) {
  const auto options = Options(true, true, true, true, false);
  struct Case {
    int level, flags;
    std::string form;  // regex of the whole entry for text "T\r\n"
  };
  const std::string http = WideToUtf8(CVeloLog::HeaderLine(2));
  // Bit 1 puts the time and a tab in front, bit 2 the header, bit 4 the separator behind. The
  // parts keep the order time, header, text, separator whichever bits are set; 7 asks for all of
  // them.
  const std::vector<Case> cases = {
      {2, 0, "T\r\n"},
      {2, 1, kTimeStamp + "\tT\r\n"},
      {2, 2, http + "T\r\n"},
      {2, 4, "T\r\n" + kSeparator},
      {2, 7, kTimeStamp + "\t" + http + "T\r\n" + kSeparator},
      {2, 8 | 1, kTimeStamp + "\tT\r\n"},  // only the low three bits count
      {1, 7, kTimeStamp + "\tT\r\n" + kSeparator},  // level 1 has no header
  };
  for (const auto& c : cases) {
    const int kind = CVeloLog::KindIndex(c.level);
    // A fresh root per case, taken up as a changed log root is (Init), so
    // the entry goes to a new, empty file.
    ScopedVeloRoot fresh;
    CVeloLog::Init();
    CVeloLog log(false, options);
    // The text brings its own line end; the log adds none, as the case with flags 0 shows.
    log.Write(c.level, c.flags, L"T\r\n");
    const auto file = fresh.path() / "Logs" / "VELOTRA" / Today(kKindWords[kind]);
    const std::string text = fs::exists(file) ? ReadFile(file) : "";
    // regex_match has to take in the whole file, so a part that was not asked for fails the case
    // just as a missing one does.
    EXPECT_TRUE(std::regex_match(text, std::regex(c.form)))
        << "level " << c.level << " flags " << c.flags << ": [" << text << "]";
  }
}

TEST_F(VeloLogTest, PlainLogWritesOnlyLevels8_16_32) {
  // Without options no switch can turn on levels 1, 2 and 4, while 8, 16 and 32 need none.
  CVeloLog log;
  for (int level : kLevels) log.Write(level, 1, L"x\r\n");
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(fs::exists(FileOf(i)), kLevels[i] >= 8) << kKindWords[i];
  }
}

// The log folders are under the root the service runs as root in: a link
// planted in place of a log file, or of the log folder, is never appended to.
TEST_F(VeloLogTest, PlantedLinksAreNeverWrittenThrough) {
  velo::test::TempDir outside;
  WriteFile(outside / "passwd", "kept");
  fs::create_directories(Folder());
  fs::create_symlink(outside / "passwd", FileOf(4));  // the ERROR log
  CVeloLog log;
  log.Write(16, 1, L"x\r\n");
  // Read through the real path: had the log followed the link, the line would have been added
  // here.
  EXPECT_EQ(ReadFile(outside / "passwd"), "kept");
  EXPECT_TRUE(fs::is_symlink(FileOf(4)));

  // Now the folder itself is the link. Level 32 has had no line yet, so its file would have to be
  // created through the link.
  fs::remove_all(Folder());
  fs::create_directory_symlink(outside.path(), Folder());
  log.Write(32, 1, L"y\r\n");
  EXPECT_FALSE(fs::exists(outside / Today(kKindWords[5])));
  EXPECT_EQ(ReadFile(outside / "passwd"), "kept");
}

TEST_F(VeloLogTest, SwitchesOfTheOptionsDecideLevels1_2_4) {
  struct Case {
    bool basic, http, debug;
  };
  const Case cases[] = {{false, false, false}, {true, false, false}, {false, true, false},
                        {false, false, true},  {true, true, true}};
  for (const auto& c : cases) {
    ScopedVeloRoot fresh;
    // Without this the entries would go on to the root of the case before, and the files left
    // there would decide the result.
    CVeloLog::Init();  // the fresh root taken up as a changed log root is
    CVeloLog log(false, Options(c.basic, c.http, c.debug, false, false));
    // Level 4 depends on the debug switch and level 8 on none, so with all switches off a single
    // file is expected.
    for (int level : {1, 2, 4, 8}) log.Write(level, 1, L"x\r\n");
    const auto folder = fresh.path() / "Logs" / "VELOTRA";
    const std::string label = std::to_string(c.basic) + std::to_string(c.http) + std::to_string(c.debug);
    EXPECT_EQ(fs::exists(folder / Today("BASIC")), c.basic) << label;
    EXPECT_EQ(fs::exists(folder / Today("HTTP")), c.http) << label;
    EXPECT_EQ(fs::exists(folder / Today("DEBUG")), c.debug) << label;
    // The MT switch does not govern the service log.
    EXPECT_TRUE(fs::exists(folder / Today("MFTTRANSFER"))) << label;
  }
}

TEST_F(VeloLogTest, LogLevelOneFromPropertyConfTurnsOnBasicAndHttp) {
  WriteFile(root_.path() / "property.conf", "{\"logLevel\": 1}");
  auto options = boost::make_shared<CPropertyDataBase>();
  ASSERT_TRUE(options->Load((root_.path() / "property.conf").string()));
  // The switches come from loading the file alone: logLevel 1 turns on the first two and leaves
  // debug off, so the line of level 4 is dropped.
  CVeloLog log(false, options);
  for (int level : {1, 2, 4}) log.Write(level, 1, L"x\r\n");
  EXPECT_TRUE(fs::exists(FileOf(0)));
  EXPECT_TRUE(fs::exists(FileOf(1)));
  EXPECT_FALSE(fs::exists(FileOf(2)));
}

TEST_F(VeloLogTest, SwitchesFollowTheOptionsLiveAndMayBeAssignedLater) {
  CVeloLog log;
  log.Write(4, 1, L"dropped\r\n");
  auto options = Options(false, false, false, false, false);
  // The log object is already in use without options, and takes them up with its next line.
  log.options = options;
  log.Write(4, 1, L"still dropped\r\n");
  // Changed in the shared object after it was assigned. The log has to ask for the switch at each
  // line; a copy taken at the assignment would drop the next line too.
  options->debugLog = true;
  log.Write(4, 1, L"kept\r\n");
  const std::string text = Contents(2);
  EXPECT_EQ(text.find("dropped"), std::string::npos) << text;
  EXPECT_NE(text.find("kept"), std::string::npos) << text;
}

TEST_F(VeloLogTest, DetailOnlyLogWritesOnlyWithTheDetailSwitch) {
  auto options = Options(false, false, false, false, false);
  // Level 16 needs no switch in an ordinary log. The true in the constructor makes this one depend
  // on isDetailLog, so the line is dropped.
  CVeloLog(true, options).Write(16, 0, L"without detail\r\n");
  options->isDetailLog = true;
  CVeloLog(true, options).Write(16, 0, L"with detail\r\n");
  EXPECT_EQ(Contents(4), "with detail\r\n");
}

TEST_F(VeloLogTest, OtherLevelValuesWriteNothing) {
  CVeloLog log(false, Options(true, true, true, true, true));
  // 3, 5 and 48 are sums of valid levels. They are not split up into their bits, so 48 goes
  // neither to level 16 nor to 32.
  for (int level : {0, 3, 5, 64, -1, 48}) log.Write(level, 7, L"x\r\n");
  // The folder itself is there since SetUp; a file only comes with the first line written to it.
  EXPECT_TRUE(fs::is_empty(Folder()));
}

TEST_F(VeloLogTest, WriteAGoesToTheErrorFileAsUtf8) {
  CVeloLog log;
  log.WriteA(0, "\xED\x95\x9C\xEA\xB8\x80 bad\xFF byte\r\n");
  // The text ends at the NUL, and its line end goes with the rest, so "cut" is the last thing in
  // the file. The length is given because the literal would otherwise end there as well.
  log.WriteA(1, std::string("cut\0here\r\n", 10));
  const std::string text = Contents(4);
  // The byte that is not valid UTF-8 is dropped, and the characters around it stay: "bad" is
  // followed directly by the blank.
  EXPECT_TRUE(std::regex_match(text, std::regex("\xED\x95\x9C\xEA\xB8\x80 bad byte\r\n" + kTimeStamp + "\tcut")))
      << text;
}

TEST(VeloLogForm, LinesLongerThanTheBoundAreCutAndMarked) {
  const size_t n = CVeloLog::kMaxLineLength;
  const std::wstring at(n, L'a'), past(n + 1, L'b'), huge(2 * 1024 * 1024, L'c');
  // The marker gives the length of the line before the cut, without its line end: one character
  // past the bound of 1024 is 1025.
  const std::wstring pastCut = std::wstring(n, L'b') + L" [... cut, 1025 characters in all]";
  struct Case {
    const char* name;
    std::wstring text, cut;
  };
  // The bound holds for each line, not for the text. In the case with the name, 8 characters stand
  // before it and 4 behind, so the count is 8 + 2097152 + 4 = 2097164, and n - 8 characters of the
  // name are kept. The line end stays behind the marker, so the next line still starts on its own.
  const Case cases[] = {
      {"short lines stay", L"one\r\ntwo\r\n", L"one\r\ntwo\r\n"},
      {"a line at the bound stays", at + L"\r\n", at + L"\r\n"},
      {"one past the bound", past + L"\r\n", pastCut + L"\r\n"},
      {"a refused 2 MiB name inside a line", L"refused\t" + huge + L"\tend\r\nnext\r\n",
       L"refused\t" + std::wstring(n - 8, L'c') + L" [... cut, 2097164 characters in all]\r\nnext\r\n"},
      {"a long last line without its end", L"x\n" + past, L"x\n" + pastCut},
      {"LF ends without CR", past + L"\n" + past + L"\n", pastCut + L"\n" + pastCut + L"\n"},
  };
  // Compared with == and not EXPECT_EQ, which would print texts of 2 MiB on a failure.
  for (const Case& c : cases) EXPECT_TRUE(CVeloLog::CutLongLines(c.text) == c.cut) << c.name;
}

TEST_F(VeloLogTest, ARefusedLongNameReachesTheErrorFileCut) {
  const std::wstring name(2 * 1024 * 1024, L'n');
  CVeloLog().Write(16, 1, L"refused\t" + name + L"\r\n");
  const std::string text = Contents(4);
  // Leaves room for the time stamp and the marker beside the 1024 characters that are kept.
  EXPECT_LT(text.size(), 2 * CVeloLog::kMaxLineLength) << text.size();
  EXPECT_NE(text.find(" [... cut, 2097160 characters in all]\r\n"), std::string::npos) << text.substr(0, 200);
}

TEST_F(VeloLogTest, TextIsWrittenUpToAnEmbeddedNul) {
  // Flag 4 asks for a separator, yet "before" is all that is written: the cut at the NUL falls on
  // the composed entry, so what would follow the text is lost as well.
  CVeloLog().Write(16, 4, std::wstring(L"before\0after\r\n", 14));
  EXPECT_EQ(Contents(4), "before");
}

TEST_F(VeloLogTest, LogRootFolderFormsAndMissingParentsAreCreated) {
  struct Case {
    std::string root;
    fs::path folder;
  };
  // The drive letter makes no difference, D: and C: both lead to the private root, while a native
  // path is taken as it is. The separator at the end may be there or not, and VELOTRA is always
  // added below.
  const Case cases[] = {
      {"D:\\logs", root_.path() / "logs" / "VELOTRA"},
      {"D:\\logs2\\", root_.path() / "logs2" / "VELOTRA"},
      {"C:\\a\\b\\c", root_.path() / "a" / "b" / "c" / "VELOTRA"},
      {(root_.path() / "native" / "deep").string(), root_.path() / "native" / "deep" / "VELOTRA"},
      {(root_.path() / "slash").string() + "/", root_.path() / "slash" / "VELOTRA"},
  };
  for (const auto& c : cases) {
    SetRoot(c.root);
    EXPECT_EQ(CVeloLog::LogFolderA(), c.folder.string()) << c.root;
    // The folder exists before the first line, with all its parents.
    EXPECT_TRUE(fs::is_directory(c.folder)) << c.root;
    CVeloLog().Write(16, 0, L"here\r\n");
    EXPECT_EQ(ReadFile(c.folder / Today("ERROR")), "here\r\n") << c.root;
  }
}

TEST_F(VeloLogTest, ANameChangeOpensTheNewFile) {
  CVeloLog().Write(16, 0, L"first\r\n");
  SetRoot("C:\\Other\\");
  CVeloLog().Write(16, 0, L"second\r\n");
  SetRoot("C:\\Logs\\");
  CVeloLog().Write(16, 0, L"third\r\n");
  // Back at the first root the file is opened again to append, so "first" is still there.
  EXPECT_EQ(Contents(4), "first\r\nthird\r\n");
  EXPECT_EQ(ReadFile(root_.path() / "Other" / "VELOTRA" / Today("ERROR")), "second\r\n");
}

TEST_F(VeloLogTest, FolderThatCannotBeCreatedKeepsThePreviousNames) {
  CVeloLog().Write(16, 0, L"one\r\n");
  // A file where the folder should be makes the creation fail.
  WriteFile(root_.path() / "blocked", "");
  // This needs a folder where the plain file stands. As the change fails as a whole, the next line
  // goes on to the old file and is not lost.
  SetRoot("C:\\blocked\\");
  CVeloLog().Write(16, 0, L"two\r\n");
  EXPECT_EQ(Contents(4), "one\r\ntwo\r\n");
}

TEST_F(VeloLogTest, KindWhoseFileCannotBeOpenedIsSilentAndOthersGoOn) {
  fs::create_directories(FileOf(4));  // a folder in place of the ERROR file
  CVeloLog log;
  log.Write(16, 1, L"lost\r\n");
  // The second line meets the same failure, which has to stay as quiet as the first and must not
  // hold up the other kinds.
  log.Write(16, 1, L"lost too\r\n");
  log.Write(32, 0, L"kept\r\n");
  EXPECT_TRUE(fs::is_directory(FileOf(4)));
  EXPECT_EQ(Contents(5), "kept\r\n");
}

TEST_F(VeloLogTest, EntriesAppendAcrossReopening) {
  WriteFile(FileOf(4), "earlier\r\n");
  SetRoot("C:\\Logs\\");
  CVeloLog().Write(16, 0, L"later\r\n");
  // Text that was there before the log first opened the file is kept, so a restart within a day
  // goes on in the same file.
  EXPECT_EQ(Contents(4), "earlier\r\nlater\r\n");
}

// The repeat folding's clock, moved on by the test.
std::atomic<int> repeatSeconds{0};
// SetRepeatClock takes a plain function, which cannot carry a value with it; the time therefore
// comes from the variable above, which the tests set.
std::chrono::steady_clock::time_point RepeatNow() {
  return std::chrono::steady_clock::time_point(std::chrono::seconds(repeatSeconds.load()));
}

TEST_F(VeloLogTest, RepeatedLinesAreWrittenOnceThenOnceAMinuteWithTheirCount) {
  repeatSeconds = 1000;
  CVeloLog::SetRepeatClock(RepeatNow);
  // The clock stands still during the loop, so of 100 equal lines the first is written and 99 are
  // folded. The other text comes in between and has its own count.
  for (int i = 0; i < 100; ++i) {
    CVeloLog().Write(16, 1, L"couldn't find explorer\r\n");
    if (i % 2 == 0) CVeloLog().WriteA(1, "VelotrayPath not exist\r\n");
  }
  // Another flags word or level is another line; so is a changed text.
  CVeloLog().Write(16, 0, L"couldn't find explorer\r\n");
  CVeloLog().Write(32, 1, L"couldn't find explorer\r\n");
  CVeloLog().Write(16, 1, L"couldn't find velotray\r\n");
  // Second 1059 is one short of the minute since the line was written, so the next line is folded
  // as number 100.
  repeatSeconds += 59;
  CVeloLog().Write(16, 1, L"couldn't find explorer\r\n");
  // At 1060 the minute is full: the next line is written with the count of 100, which starts again
  // from zero. The one after it is folded once more.
  repeatSeconds += 1;
  CVeloLog().Write(16, 1, L"couldn't find explorer\r\n");
  CVeloLog().Write(16, 1, L"couldn't find explorer\r\n");
  CVeloLog::SetRepeatClock(nullptr);

  const std::regex entry(kTimeStamp + "\t");
  // The time stamps change from run to run and are taken out. The third of the expected lines was
  // written with flags 0 and never had one.
  const std::string errors = std::regex_replace(Contents(4), entry, "");
  EXPECT_EQ(errors,
            "couldn't find explorer\r\n"
            "VelotrayPath not exist\r\n"
            "couldn't find explorer\r\n"
            "couldn't find velotray\r\n"
            "couldn't find explorer (repeated 100 times since last written)\r\n");
  EXPECT_EQ(std::regex_replace(Contents(5), entry, ""), "couldn't find explorer\r\n");
  // The other kinds write every line.
  const auto options = Options(true, true, true, true, false);
  for (int level : {1, 2, 4, 8})
    for (int i = 0; i < 2; ++i) CVeloLog(false, options).Write(level, 0, L"again\r\n");
  // Folding is for levels 16 and 32. In the other files a repeated line may be wanted, so both
  // come through.
  for (int kind : {0, 1, 2, 3}) EXPECT_EQ(Contents(kind), "again\r\nagain\r\n") << kKindWords[kind];

  // A new file (here another log root) begins with every line once more.
  ScopedVeloRoot fresh;
  CVeloLog::Init();
  CVeloLog().Write(16, 1, L"couldn't find explorer\r\n");
  // The repeat folded just before the change is not carried over: the line stands in the new file
  // without a count.
  EXPECT_EQ(std::regex_replace(ReadFile(fresh.path() / "Logs" / "VELOTRA" / Today("ERROR")), entry, ""),
            "couldn't find explorer\r\n");
}

// A page's request text is kept only up to its bound, all lines together,
// and one account's lines stay within its budget however many it sends: a
// text of many short lines and many different texts grow the file by a
// few KiB, while another account's line is still written.
TEST_F(VeloLogTest, WhatOneAccountsRequestsWriteIsCutAndBudgeted) {
  std::wstring lines;
  for (int i = 0; i < 20000; ++i) lines += L"{\"filePath\":\"/x/" + std::to_wstring(i) + L"\"}\n";
  // The bound covers the whole text, so many short lines cannot get round it as they would with a
  // bound for each line.
  const std::wstring cut = CVeloLog::CutRequestText(lines);
  // The kept part is exactly as long as the bound and the marker comes on top, with as many digits
  // as the number of characters before the cut needs.
  EXPECT_EQ(cut.size(), CVeloLog::kMaxRequestTextLength + std::wstring(L" [... cut, ").size() +
                            std::to_wstring(lines.size()).size() + std::wstring(L" characters in all]").size());
  EXPECT_TRUE(cut.compare(0, CVeloLog::kMaxRequestTextLength, lines, 0, CVeloLog::kMaxRequestTextLength) == 0);
  EXPECT_TRUE(CVeloLog::CutRequestText(L"short") == L"short");
  // A text kept as UTF-8 is cut as its wide form is, counted the same.
  for (const std::string& utf8 : {WideToUtf8(lines), "short \xED\x95\x9C\xFF" + std::string(3000, 'x'),
                                  std::string("a\0b", 3), "\xED\x95\x9C" + std::string(2000, '\xF0')})
    EXPECT_TRUE(CVeloLog::CutRequestText(utf8) == CVeloLog::CutRequestText(Utf8ToWide(utf8)))
        << utf8.substr(0, 40);

  repeatSeconds = 5000;
  CVeloLog::SetRepeatClock(RepeatNow);
  // Each line begins with its own number, so none is folded as a repeat and only the budget holds
  // them back. The clock stands still, so nothing is refilled: 7 lines fit and 993 are left out.
  for (int i = 0; i < 1000; ++i)
    CVeloLog().WriteForAccount(16, 1, std::to_wstring(i) + cut + L"\r\n", "user 7");
  CVeloLog().WriteForAccount(16, 1, L"another account\r\n", "user 8");
  // Gives the budget time to refill. The next line of the same account is written and carries the
  // count of what was left out.
  repeatSeconds += 60;
  CVeloLog().WriteForAccount(16, 1, L"later\r\n", "user 7");
  CVeloLog::SetRepeatClock(nullptr);
  const std::string text = Contents(4);
  // The allowance above the burst is for the line of the other account and the later one.
  EXPECT_LT(text.size(), CVeloLogBudget::kBurstBytes + 2048) << text.size();
  EXPECT_NE(text.find("another account\r\n"), std::string::npos);
  EXPECT_NE(text.find("later (993 lines of this account left out before)\r\n"), std::string::npos)
      << text.substr(text.size() > 400 ? text.size() - 400 : 0);
}

// Every line of a job a page started counts against its account's budget,
// however it is written: through the job's own log (its options name the
// budget) and through the service log by a thread that acts for the
// account (its scope). The machine's own lines and another account's are
// all written, and the account's next line says how many of its lines were
// left out.
TEST_F(VeloLogTest, AJobsLinesCountAgainstItsAccountsBudgetWhereverTheyGo) {
  repeatSeconds = 9000;
  CVeloLog::SetRepeatClock(RepeatNow);
  auto options = Options(true, true, true, true, false);
  // The id names the folder of the job's own files, below the folder of the service log.
  options->transferId = "budgeted-job";
  options->logAccount = "user 9";
  const auto jobLog = boost::make_shared<CVeloTransferLog>(false, options);
  auto machineOptions = Options(true, true, true, true, false);
  // No logAccount is set here, so these lines count against no budget.
  machineOptions->transferId = "machine-job";
  const auto machineLog = boost::make_shared<CVeloTransferLog>(false, machineOptions);
  for (int i = 0; i < 1000; ++i) {
    jobLog->Write(4, 1, L"job line " + std::to_wstring(i) + L"\r\n");
    {
      // The scope applies to this thread for as long as it lives, and plain calls of Write are
      // charged to the account without being given its name.
      const CVeloLog::AccountScope scope("user 9");
      EXPECT_EQ(CVeloLog::ThreadAccount(), "user 9");
      CVeloLog().Write(16, 1, L"service line " + std::to_wstring(i) + L"\r\n");
      // A scope inside names another budget for as long as it lives.
      const CVeloLog::AccountScope inner("user 10");
      // Only three lines, few enough to stay within the budget of that account. Destroying inner
      // brings back "user 9", and the end of the block leaves no account.
      if (i < 3) CVeloLog().Write(16, 1, L"other account " + std::to_wstring(i) + L"\r\n");
    }
    EXPECT_EQ(CVeloLog::ThreadAccount(), "");
    if (i < 100) machineLog->Write(4, 1, L"machine line " + std::to_wstring(i) + L"\r\n");
  }
  repeatSeconds += 60;
  jobLog->Write(4, 1, L"later\r\n");
  CVeloLog::SetRepeatClock(nullptr);

  const std::string job = ReadFile(Folder() / "budgeted-job" / Today("DEBUG"));
  const std::string service = Contents(4);
  // The two files draw on one budget, so their sizes have to stay within it together; with a
  // budget for each file the sum could reach twice the burst.
  EXPECT_LT(job.size() + service.size(), CVeloLogBudget::kBurstBytes + 1024) << job.size() << " + " << service.size();
  EXPECT_NE(job.find("job line 0\r\n"), std::string::npos);
  EXPECT_NE(service.find("service line 0\r\n"), std::string::npos);
  EXPECT_EQ(service.find("service line 999\r\n"), std::string::npos);
  // Any number is accepted, as it depends on the lengths of the lines of both logs. That the count
  // appears in the job's file shows that it includes lines left out of the service log.
  EXPECT_TRUE(std::regex_search(job, std::regex("later \\(\\d+ lines of this account left out before\\)\r\n")))
      << job.substr(job.size() > 300 ? job.size() - 300 : 0);
  for (int i = 0; i < 3; ++i) EXPECT_NE(service.find("other account " + std::to_string(i) + "\r\n"), std::string::npos);
  const std::string machine = ReadFile(Folder() / "machine-job" / Today("DEBUG"));
  // The last of the 100 machine lines is there, although it came long after the account had used
  // up its budget.
  EXPECT_NE(machine.find("machine line 99\r\n"), std::string::npos);
}

TEST_F(VeloLogTest, ConcurrentWritersLoseAndInterleaveNothing) {
  constexpr int kThreads = 12;
  constexpr int kLines = 300;
  const auto options = Options(true, true, true, true, false);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it while the thread runs; options may be a
    // reference because it outlives the threads, which are joined below. Every text has its own
    // thread and line number, so none is folded as a repeat.
    threads.emplace_back([t, &options] {
      for (int n = 0; n < kLines; ++n) {
        // Short-lived objects, as the service makes them; one name refresh
        // per object runs alongside the other threads' writes.
        CVeloLog(false, options).Write(16, 1, L"thread " + std::to_wstring(t) + L" line " +
                                                  std::to_wstring(n) + L"\r\n");
        CVeloLog(false, options).Write(2, 7, L"block " + std::to_wstring(t) + L" " + std::to_wstring(n) +
                                                 L"\r\nsecond line\r\n");
      }
    });
  }
  // All writers must have ended before the files are read, or the last entries could be missing or
  // half written.
  for (auto& th : threads) th.join();

  {
    const std::string text = Contents(4);
    // Covers the line from its time stamp to its last digit, so a piece of another entry anywhere
    // in it fails the match.
    const std::regex line("^" + kTimeStamp + "\tthread (\\d+) line (\\d+)$");
    std::set<std::pair<int, int>> seen;
    size_t start = 0, count = 0;
    while (start < text.size()) {
      const size_t end = text.find("\r\n", start);
      ASSERT_NE(end, std::string::npos);
      const std::string one = text.substr(start, end - start);
      std::smatch m;
      ASSERT_TRUE(std::regex_match(one, m, line)) << "[" << one << "]";
      // insert reports false for a pair already seen, which finds an entry written twice.
      EXPECT_TRUE(seen.insert({std::stoi(m[1]), std::stoi(m[2])}).second) << one;
      ++count;
      start = end + 2;
    }
    // 12 threads with 300 lines each give 3600. As no pair came twice, none is missing.
    EXPECT_EQ(count, size_t{kThreads} * kLines);
  }
  {
    const std::string text = Contents(1);
    const std::regex block(kTimeStamp + "\t" + WideToUtf8(CVeloLog::HeaderLine(2)) +
                           "block (\\d+) (\\d+)\r\nsecond line\r\n");
    std::set<std::pair<int, int>> seen;
    size_t start = 0, count = 0;
    while (start < text.size()) {
      // These entries have several lines, so the text is split at the separators. Had another
      // thread written in between, the piece would not match a single block.
      const size_t end = text.find(kSeparator, start);
      ASSERT_NE(end, std::string::npos);
      const std::string one = text.substr(start, end - start);
      std::smatch m;
      ASSERT_TRUE(std::regex_match(one, m, block)) << "[" << one << "]";
      EXPECT_TRUE(seen.insert({std::stoi(m[1]), std::stoi(m[2])}).second) << one;
      ++count;
      start = end + kSeparator.size();
    }
  }
}
