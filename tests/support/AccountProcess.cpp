/*
 * Runs programs under another account's ids, giving them an environment and a working folder those
 * ids can use. The constructor fills environment_ from the test's own environ and puts copies of
 * suppression files into place(). SetVariable edits that list, and Start passes it to the child
 * after the fork, so a variable has to be set before the start it is meant for. Run adds a pipe
 * and waits for the end, RunPageClient builds on it, and the polling functions repeat
 * RunPageClient until a final state shows up.
 */
#include "tests/support/AccountProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace velo::test {

namespace fs = std::filesystem;

namespace {

// The sanitizers' settings: each may name files its runtime reads.
constexpr const char* kSanitizerSettings[] = {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS",
                                              "MSAN_OPTIONS"};
constexpr std::string_view kSuppressions = "suppressions=";

// The sanitizers split their settings at these, outside quotes.
bool IsSeparator(char c) { return c == ':' || c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Quotes stay in the pieces, so they can be joined again unchanged: a=1:suppressions="/x y" gives
// a=1 and suppressions="/x y". Neighbouring separators give no empty piece, and an unclosed quote
// takes the rest of the text.
std::vector<std::string> SplitSettings(const std::string& text) {
  std::vector<std::string> settings;
  std::string current;
  char quote = 0;
  for (const char c : text) {
    if (quote != 0) {
      if (c == quote) quote = 0;
      current += c;
    } else if (IsSeparator(c)) {
      if (!current.empty()) settings.push_back(std::move(current));
      // A moved-from string has no specified content, so it is emptied before the next piece.
      current.clear();
    } else {
      if (c == '\'' || c == '"') quote = c;
      current += c;
    }
  }
  if (!current.empty()) settings.push_back(std::move(current));
  return settings;
}

std::string Unquoted(const std::string& value) {
  // The size check keeps a lone quote character from counting as both ends.
  if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front())
    return value.substr(1, value.size() - 2);
  return value;
}

// The setting's text with every file it names replaced by a copy in the
// folder, readable for every account.
std::string WithCopies(const std::string& name, const std::string& text, const fs::path& folder) {
  std::string result;
  for (const std::string& setting : SplitSettings(text)) {
    std::string kept = setting;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Other settings, and an empty suppressions value, pass through as they are.
    const std::string file = setting.rfind(kSuppressions, 0) == 0 ? Unquoted(setting.substr(kSuppressions.size())) : "";
    if (!file.empty()) {
      // The variable's name leads the copy's name, so ASAN_OPTIONS and LSAN_OPTIONS may each name
      // a different supp.txt without one overwriting the other.
      const fs::path copy = folder / (name + "-" + fs::path(file).filename().string());
      fs::copy_file(fs::absolute(file), copy, fs::copy_options::overwrite_existing);
      // The copy may carry the source's mode, such as 0600, which would shut the other account
      // out.
      fs::permissions(copy, fs::perms(0644));
      const std::string path = copy.string();
      // A path holding a separator, such as a space, would be split by the sanitizer unless
      // quoted.
      const bool plain = std::none_of(path.begin(), path.end(), IsSeparator);
      kept = std::string(kSuppressions) + (plain ? path : "\"" + path + "\"");
    }
    result += (result.empty() ? "" : ":") + kept;
  }
  return result;
}

bool IsSanitizerSetting(const std::string& name) {
  for (const char* setting : kSanitizerSettings)
    if (name == setting) return true;
  return false;
}

}  // namespace

std::optional<AccountIds> AccountIdsOf(const std::string& account) {
  const size_t colon = account.find(':');
  if (colon != std::string::npos) {
    const std::string uid = account.substr(0, colon), gid = account.substr(colon + 1);
    // Digits only, because stoul alone would take "-1" or "12x". A second colon fails here too:
    // "1:2:3" leaves "2:3" as the group.
    if (uid.empty() || gid.empty() || uid.find_first_not_of("0123456789") != std::string::npos ||
        gid.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    return AccountIds{static_cast<uid_t>(std::stoul(uid)), static_cast<gid_t>(std::stoul(gid)), {}};
  }
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // A missing account is reported as success with a null result, so both are checked.
  if (::getpwnam_r(account.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  AccountIds ids{entry.pw_uid, entry.pw_gid, {}};
  int count = 64;
  ids.groups.resize(static_cast<size_t>(count));
  // count goes in as the room available and comes back as the number of groups found. An account
  // with more than 64 groups gives -1 and so no ids.
  if (::getgrouplist(account.c_str(), entry.pw_gid, ids.groups.data(), &count) < 0) return std::nullopt;
  ids.groups.resize(static_cast<size_t>(count));
  return ids;
}

AccountProcesses::AccountProcesses() {
  // The sticky bit lets every account add files here but not remove or rename another account's.
  fs::permissions(place(), fs::perms(01777));
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string text = *variable;
    const size_t equals = text.find('=');
    const std::string name = text.substr(0, equals);
    if (equals != std::string::npos && IsSanitizerSetting(name))
      environment_.push_back(name + "=" + WithCopies(name, text.substr(equals + 1), place()));
    else
      environment_.push_back(text);
  }
}

void AccountProcesses::SetVariable(const std::string& name, const std::string& value) {
  // The equals sign belongs to the prefix, so setting PATH leaves PATH_EXTRA=x alone.
  const std::string prefix = name + "=";
  for (std::string& variable : environment_)
    if (variable.rfind(prefix, 0) == 0) {
      variable = prefix + value;
      return;
    }
  environment_.push_back(prefix + value);
}

pid_t AccountProcesses::Start(const std::optional<AccountIds>& ids, const fs::path& program,
                              const std::vector<std::string>& args, const ChildStep& step, int output) const {
  // Everything the child needs is made before the fork: the test program
  // has threads, and the child may only make system calls.
  std::vector<std::string> argTexts = {program.string()};
  argTexts.insert(argTexts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into argTexts, which must not grow or change from here on.
  for (std::string& text : argTexts) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> environmentTexts = environment_;
  std::vector<char*> envp;
  for (std::string& text : environmentTexts) envp.push_back(text.data());
  envp.push_back(nullptr);
  const std::string folder = place().string();
  const pid_t pid = ::fork();
  // The parent leaves here, with the child's pid or with -1 when the fork failed; only the child
  // runs what follows.
  if (pid != 0) return pid;
  // Descriptors made by dup2 are not close-on-exec, so 1 and 2 survive execve even when output
  // itself does not.
  if (output != -1 && (::dup2(output, 1) < 0 || ::dup2(output, 2) < 0)) ::_exit(126);
  // Its working folder is one it may enter, never the test's (in the build).
  if (::chdir(folder.c_str()) != 0) ::_exit(126);
  // The user id goes last: once root is given up, setgroups and setgid would be refused.
  if (ids && (::setgroups(ids->groups.size(), ids->groups.data()) != 0 || ::setgid(ids->gid) != 0 ||
              ::setuid(ids->uid) != 0))
    ::_exit(126);
  if (step) step();
  ::execve(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

ProcessResult AccountProcesses::Run(const std::optional<AccountIds>& ids, const fs::path& program,
                                    const std::vector<std::string>& args) const {
  // Close-on-exec, so that programs started meanwhile by other threads do not
  // hold the write end open.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The parent's own write end is closed straight after this, whether or not the fork worked;
  // while it stayed open, reading the pipe would never reach its end.
  const pid_t pid = Start(ids, program, args, {}, fds[1]);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    throw std::runtime_error("fork failed");
  }
  return WaitProcessOutput(pid, fds[0]);
}

PageClientReply RunPageClient(const std::vector<std::string>& args, const std::string& account) {
  const fs::path program = BinDir() / "page_client";
  if (account.empty()) {
    const ProcessResult result = RunProcess(program, args);
    return {result.exitCode == 0, result.output};
  }
  // Started by root, it takes the account's ids itself.
  std::vector<std::string> all = {"--as", account};
  all.insert(all.end(), args.begin(), args.end());
  // The temporary object lives until this statement ends, so its folder is there until Run has
  // returned.
  const ProcessResult result = AccountProcesses().Run(std::nullopt, program, all);
  return {result.exitCode == 0, result.output};
}

std::string PollPageState(int port, const std::string& stateAction, const std::string& transferId,
                          const std::string& account, std::chrono::milliseconds limit) {
  // Quotes and backslashes are escaped to keep the id one JSON string: a"b becomes "a\"b".
  std::string quoted = "\"";
  for (const char c : transferId) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += "\"";
  const std::string param = R"({"action":")" + stateAction + R"(","transferID":)" + quoted + "}";
  std::string state;
  WaitUntil(
      [&] {
        // Each try overwrites state, so when the limit passes the caller still gets the latest
        // body. The match is on exact text, with no space after the colon.
        state = RunPageClient({"http", std::to_string(port), stateAction, param}, account).body;
        for (const char* final : {"\"Complete\"", "\"Cancel\"", "\"Error\""})
          if (state.find(std::string("\"transferState\":") + final) != std::string::npos) return true;
        return false;
      },
      limit);
  return state;
}

std::string PolledUploadState(int port, const std::string& transferId, const std::string& account) {
  return PageStateWord(PollUploadState(port, transferId, account, std::chrono::minutes(1)));
}

}  // namespace velo::test
