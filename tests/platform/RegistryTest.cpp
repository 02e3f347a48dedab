/*
 * Checks the registry calls from key creation to deletion, mostly by the status codes they return.
 * A test first sets up a ScopedVeloRoot, under which a hive is stored as a JSON file, and then
 * works on keys through handles that must be closed. ReadString and WriteString open, use and
 * close a handle for one value, while other tests hold handles open to see how access rights and
 * deletion affect them. The last test has forked processes and threads write to one key at once
 * and then reads back each value.
 */
#include "platform/Registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

namespace vp = velo::platform;

namespace {

// The status handed to rc is that of the open if it fails, otherwise that of the query. When the
// open fails the returned text is empty, so a caller that must tell a failure from an empty value
// has to pass rc.
std::wstring ReadString(vp::HKEY root, const std::wstring& path, const std::wstring& name,
                        vp::LSTATUS* rc = nullptr) {
  vp::HKEY key = nullptr;
  vp::LSTATUS status = vp::RegOpenKeyEx(root, path, 0, vp::KEY_READ, &key);
  std::wstring text;
  if (status == vp::ERROR_SUCCESS) {
    status = vp::RegQueryString(key, name, &text);
    vp::RegCloseKey(key);
  }
  if (rc != nullptr) *rc = status;
  return text;
}

// Creates the key if it is missing and returns the first status that is not ERROR_SUCCESS. Once
// the key is open it is closed whether or not the value could be set.
vp::LSTATUS WriteString(vp::HKEY root, const std::wstring& path, const std::wstring& name,
                        const std::wstring& text) {
  vp::HKEY key = nullptr;
  vp::LSTATUS rc = vp::RegCreateKeyEx(root, path, vp::KEY_ALL_ACCESS, &key);
  if (rc != vp::ERROR_SUCCESS) return rc;
  rc = vp::RegSetString(key, name, text);
  vp::RegCloseKey(key);
  return rc;
}

}  // namespace

TEST(Registry, NamesCompareWithoutRegardToCase) {
  velo::test::ScopedVeloRoot root;
  ASSERT_EQ(WriteString(vp::HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\Velomgr",
                        L"ImagePath", L"/opt/velomgr"),
            vp::ERROR_SUCCESS);
  // The last case also has a doubled backslash inside the path and one at its end, so empty path
  // parts must be skipped.
  struct Case {
    std::wstring path, value;
  } cases[] = {
      {L"SYSTEM\\CurrentControlSet\\Services\\Velomgr", L"ImagePath"},
      {L"system\\currentcontrolset\\services\\velomgr", L"imagepath"},
      {L"SYSTEM\\CURRENTCONTROLSET\\SERVICES\\VELOMGR", L"IMAGEPATH"},
      {L"System\\\\CurrentControlSet\\Services\\velomgr\\", L"ImagePATH"},
  };
  for (const auto& c : cases) {
    vp::LSTATUS rc = 0;
    EXPECT_EQ(ReadString(vp::HKEY_LOCAL_MACHINE, c.path, c.value, &rc), L"/opt/velomgr")
        << std::string(c.path.begin(), c.path.end());
    EXPECT_EQ(rc, vp::ERROR_SUCCESS);
  }
  // Writing through another case updates the same value and keeps the key's name.
  ASSERT_EQ(WriteString(vp::HKEY_LOCAL_MACHINE, L"system\\currentcontrolset\\services\\VELOMGR",
                        L"IMAGEPATH", L"/opt/other"),
            vp::ERROR_SUCCESS);
  EXPECT_EQ(ReadString(vp::HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\Velomgr",
                       L"ImagePath"),
            L"/opt/other");
  vp::HKEY key = nullptr;
  ASSERT_EQ(vp::RegOpenKeyEx(vp::HKEY_LOCAL_MACHINE, L"system\\currentcontrolset\\services\\velomgr",
                             0, vp::KEY_READ, &key),
            vp::ERROR_SUCCESS);
  // The handle was opened in lower case, yet its path has the spelling used when the key was
  // created. The path leaves out the hive's name.
  EXPECT_EQ(key->path, L"SYSTEM\\CurrentControlSet\\Services\\Velomgr");
  vp::RegCloseKey(key);
}

TEST(Registry, ErrorCodes) {
  velo::test::ScopedVeloRoot root;
  vp::HKEY key = nullptr;
  ASSERT_EQ(vp::RegCreateKeyEx(vp::HKEY_LOCAL_MACHINE, L"SOFTWARE\\VELOTRA\\VELOSVC",
                               vp::KEY_ALL_ACCESS, &key),
            vp::ERROR_SUCCESS);
  // The holder owns the handle from here on, so an ASSERT that leaves the test early does not leak
  // it.
  vp::UniqueRegKey holder(key);
  ASSERT_EQ(vp::RegSetString(key, L"configPath", L"/etc/velotra", vp::REG_EXPAND_SZ),
            vp::ERROR_SUCCESS);
  ASSERT_EQ(vp::RegSetDword(key, L"Start", 2), vp::ERROR_SUCCESS);
  // A second handle to the same key with read access alone: what a handle may do depends on how it
  // was opened, not on the key.
  vp::HKEY readOnly = nullptr;
  ASSERT_EQ(vp::RegOpenKeyEx(vp::HKEY_LOCAL_MACHINE, L"SOFTWARE\\VELOTRA\\VELOSVC", 0,
                             vp::KEY_READ, &readOnly),
            vp::ERROR_SUCCESS);
  vp::UniqueRegKey readOnlyHolder(readOnly);

  std::wstring text;
  vp::DWORD number = 0, type = 0;
  vp::HKEY opened = nullptr;
  // The calls run while the array is being filled, from top to bottom, so all of them are done
  // before the loop compares anything. Their order matters because they share key, text and
  // number: moving a case can change what the later ones see.
  struct Case {
    const char* what;
    vp::LSTATUS got, want;
  } cases[] = {
      {"string value", vp::RegQueryString(key, L"configPath", &text, &type), vp::ERROR_SUCCESS},
      {"dword value", vp::RegQueryDword(key, L"start", &number), vp::ERROR_SUCCESS},
      {"missing value", vp::RegQueryString(key, L"nothing", &text), vp::ERROR_FILE_NOT_FOUND},
      {"dword read as string", vp::RegQueryString(key, L"Start", &text), vp::ERROR_UNSUPPORTED_TYPE},
      {"string read as dword", vp::RegQueryDword(key, L"configPath", &number),
       vp::ERROR_UNSUPPORTED_TYPE},
      {"missing key", vp::RegOpenKeyEx(vp::HKEY_LOCAL_MACHINE, L"SOFTWARE\\NOPE", 0, vp::KEY_READ,
                                       &opened),
       vp::ERROR_FILE_NOT_FOUND},
      {"write through read-only handle", vp::RegSetDword(readOnly, L"x", 1), vp::ERROR_ACCESS_DENIED},
      {"delete value read-only", vp::RegDeleteValue(readOnly, L"Start"), vp::ERROR_ACCESS_DENIED},
      {"key with sub-keys", vp::RegDeleteKey(vp::HKEY_LOCAL_MACHINE, L"SOFTWARE\\VELOTRA"),
       vp::ERROR_ACCESS_DENIED},
      {"delete missing key", vp::RegDeleteKey(vp::HKEY_LOCAL_MACHINE, L"SOFTWARE\\NOPE"),
       vp::ERROR_FILE_NOT_FOUND},
      {"delete missing value", vp::RegDeleteValue(key, L"nothing"), vp::ERROR_FILE_NOT_FOUND},
      {"null handle", vp::RegSetDword(nullptr, L"x", 1), vp::ERROR_INVALID_HANDLE},
      {"hive root", vp::RegDeleteKey(vp::HKEY_LOCAL_MACHINE, L""), vp::ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // Two failed string queries came after the good one, so this also shows that a failed query
  // leaves the caller's text alone.
  EXPECT_EQ(text, L"/etc/velotra");
  EXPECT_EQ(type, vp::REG_EXPAND_SZ);
  // Read as "start" though written as "Start". The later attempt to read configPath as a number
  // failed and must not have changed the 2.
  EXPECT_EQ(number, 2u);
  EXPECT_EQ(opened, nullptr);

  // Deleting the key under an open handle: the handle reports the deletion.
  ASSERT_EQ(vp::RegDeleteKey(vp::HKEY_LOCAL_MACHINE, L"software\\velotra\\velosvc"),
            vp::ERROR_SUCCESS);
  // The code differs from ERROR_FILE_NOT_FOUND, so a caller can tell a deleted key from a missing
  // value.
  EXPECT_EQ(vp::RegQueryDword(key, L"Start", &number), vp::ERROR_KEY_DELETED);
  EXPECT_EQ(vp::RegSetDword(key, L"Start", 3), vp::ERROR_KEY_DELETED);
  // The same call was refused in the table above because VELOSVC was still below the key; with
  // that sub-key gone it succeeds.
  EXPECT_EQ(vp::RegDeleteKey(vp::HKEY_LOCAL_MACHINE, L"SOFTWARE\\VELOTRA"), vp::ERROR_SUCCESS);
}

TEST(Registry, ValuesReplaceAndDelete) {
  velo::test::ScopedVeloRoot root;
  vp::HKEY key = nullptr;
  vp::DWORD disposition = 0;
  // Neither A nor B exists yet, so one call has to create both levels.
  ASSERT_EQ(vp::RegCreateKeyEx(vp::HKEY_LOCAL_MACHINE, L"A\\B", vp::KEY_ALL_ACCESS, &key,
                               &disposition),
            vp::ERROR_SUCCESS);
  vp::UniqueRegKey holder(key);
  EXPECT_EQ(disposition, vp::REG_CREATED_NEW_KEY);
  vp::HKEY again = nullptr;
  ASSERT_EQ(vp::RegCreateKeyEx(vp::HKEY_LOCAL_MACHINE, L"a\\b", vp::KEY_ALL_ACCESS, &again,
                               &disposition),
            vp::ERROR_SUCCESS);
  // Only the disposition matters here, and the first handle stays in use for the rest of the test.
  vp::RegCloseKey(again);
  EXPECT_EQ(disposition, vp::REG_OPENED_EXISTING_KEY);

  // A value of one type replaced by another type; the default value ("").
  ASSERT_EQ(vp::RegSetDword(key, L"v", 7), vp::ERROR_SUCCESS);
  // "V" names the value already stored as "v", so the number 7 is replaced and no second value
  // appears. Deleting "V" further down therefore leaves nothing to be read as "v".
  ASSERT_EQ(vp::RegSetString(key, L"V", L"seven"), vp::ERROR_SUCCESS);
  // The two characters outside ASCII must come back unchanged after the value has been stored.
  ASSERT_EQ(vp::RegSetString(key, L"", L"default \u00e9\u4e2d"), vp::ERROR_SUCCESS);
  std::wstring text;
  EXPECT_EQ(vp::RegQueryString(key, L"v", &text), vp::ERROR_SUCCESS);
  EXPECT_EQ(text, L"seven");
  EXPECT_EQ(vp::RegQueryString(key, L"", &text), vp::ERROR_SUCCESS);
  EXPECT_EQ(text, L"default \u00e9\u4e2d");
  EXPECT_EQ(vp::RegDeleteValue(key, L"V"), vp::ERROR_SUCCESS);
  EXPECT_EQ(vp::RegQueryString(key, L"v", &text), vp::ERROR_FILE_NOT_FOUND);

  // RegDeleteTree removes a key with everything below it.
  ASSERT_EQ(WriteString(vp::HKEY_LOCAL_MACHINE, L"A\\B\\C\\D", L"x", L"y"), vp::ERROR_SUCCESS);
  // This also removes A\B while holder still has it open; after this the handle is merely closed.
  EXPECT_EQ(vp::RegDeleteTree(vp::HKEY_LOCAL_MACHINE, L"a"), vp::ERROR_SUCCESS);
  vp::HKEY gone = nullptr;
  EXPECT_EQ(vp::RegOpenKeyEx(vp::HKEY_LOCAL_MACHINE, L"A\\B\\C", 0, vp::KEY_READ, &gone),
            vp::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(vp::RegOpenKeyEx(vp::HKEY_LOCAL_MACHINE, L"A", 0, vp::KEY_READ, &gone),
            vp::ERROR_FILE_NOT_FOUND);

  // With no sub-key it empties the key but keeps it; a hive root is refused.
  ASSERT_EQ(WriteString(vp::HKEY_LOCAL_MACHINE, L"E\\F", L"x", L"y"), vp::ERROR_SUCCESS);
  // E now has a value as well as the sub-key F, so emptying it has to remove both kinds of
  // content.
  ASSERT_EQ(WriteString(vp::HKEY_LOCAL_MACHINE, L"E", L"x", L"y"), vp::ERROR_SUCCESS);
  vp::HKEY e = nullptr;
  ASSERT_EQ(vp::RegOpenKeyEx(vp::HKEY_LOCAL_MACHINE, L"E", 0, vp::KEY_ALL_ACCESS, &e),
            vp::ERROR_SUCCESS);
  vp::UniqueRegKey eHolder(e);
  // An empty sub-key name means the key behind the handle itself.
  EXPECT_EQ(vp::RegDeleteTree(e, L""), vp::ERROR_SUCCESS);
  EXPECT_EQ(vp::RegQueryString(e, L"x", &text), vp::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(vp::RegOpenKeyEx(vp::HKEY_LOCAL_MACHINE, L"E\\F", 0, vp::KEY_READ, &gone),
            vp::ERROR_FILE_NOT_FOUND);
  // Had E been deleted, this write would give ERROR_KEY_DELETED, as in the ErrorCodes test;
  // success proves that the key survived.
  EXPECT_EQ(vp::RegSetDword(e, L"still", 1), vp::ERROR_SUCCESS);
  EXPECT_EQ(vp::RegDeleteTree(vp::HKEY_LOCAL_MACHINE, L""), vp::ERROR_ACCESS_DENIED);
  EXPECT_EQ(vp::RegDeleteTree(vp::HKEY_LOCAL_MACHINE, L"Nope"), vp::ERROR_FILE_NOT_FOUND);
}

TEST(Registry, CurrentUserIsTheUsersKeyOfTheEffectiveUser) {
  velo::test::ScopedVeloRoot root;
  ASSERT_EQ(WriteString(vp::HKEY_CURRENT_USER, L"Software\\Test", L"ProxyServer", L"proxy:8080"),
            vp::ERROR_SUCCESS);
  vp::HKEY key = nullptr;
  ASSERT_EQ(vp::RegOpenKeyEx(vp::HKEY_CURRENT_USER, L"Software\\Test", 0, vp::KEY_READ, &key),
            vp::ERROR_SUCCESS);
  const std::wstring path = key->path;  // "<user>\Software\Test"
  vp::RegCloseKey(key);
  // Without a backslash, find would return npos and substr would take the whole path for the
  // user's name.
  ASSERT_NE(path.find(L'\\'), std::wstring::npos);
  const std::wstring user = path.substr(0, path.find(L'\\'));
  // The value was written through HKEY_CURRENT_USER and is read through HKEY_USERS, which shows
  // that both lead to the same stored key.
  EXPECT_EQ(ReadString(vp::HKEY_USERS, user + L"\\Software\\Test", L"ProxyServer"), L"proxy:8080");
  // The user's own key is always there, even before anything is written to it.
  velo::test::ScopedVeloRoot fresh;
  EXPECT_EQ(vp::RegOpenKeyEx(vp::HKEY_CURRENT_USER, L"", 0, vp::KEY_READ, &key), vp::ERROR_SUCCESS);
  std::wstring text;
  // The failure concerns the value alone, since the open of the user's key above succeeded.
  EXPECT_EQ(vp::RegQueryString(key, L"Nothing", &text), vp::ERROR_FILE_NOT_FOUND);
  vp::RegCloseKey(key);
}

TEST(Registry, DamagedHiveIsReportedNotOverwritten) {
  velo::test::ScopedVeloRoot root;
  // Nothing has been written under this root yet, so the test makes the folder itself before
  // planting the broken file.
  std::filesystem::create_directories(root.path() / "registry");
  velo::test::WriteFile(root.path() / "registry" / "HKLM.json", "{ not json");
  vp::HKEY key = nullptr;
  EXPECT_EQ(vp::RegOpenKeyEx(vp::HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, vp::KEY_READ, &key),
            vp::ERROR_BADDB);
  // Creating a key normally changes the hive. Starting over with an empty one would destroy
  // whatever could still be recovered, so the call has to fail and leave the file's text as it
  // was.
  EXPECT_EQ(vp::RegCreateKeyEx(vp::HKEY_LOCAL_MACHINE, L"SOFTWARE", vp::KEY_ALL_ACCESS, &key),
            vp::ERROR_BADDB);
  EXPECT_EQ(velo::test::ReadFile(root.path() / "registry" / "HKLM.json"), "{ not json");
}

// Values written by other processes are seen at once, and writers in several
// processes and threads at the same time lose nothing.
TEST(Registry, ConcurrentWritersInProcessesAndThreads) {
  velo::test::ScopedVeloRoot root;
  // 3 processes with 2 threads of 10 values each make 60 values, named from p0t0v0 to p2t1v9.
  constexpr int kProcesses = 3, kThreads = 2, kValues = 10;
  auto writeAll = [](int process) {
    std::vector<std::thread> threads;
    bool ok = true;
    std::mutex okMutex;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by copy because the loop goes on changing it while the thread runs; the rest
      // outlives the threads, which are joined before writeAll returns.
      threads.emplace_back([&, t] {
        for (int v = 0; v < kValues; ++v) {
          const std::wstring name = L"p" + std::to_wstring(process) + L"t" + std::to_wstring(t) +
                                    L"v" + std::to_wstring(v);
          vp::HKEY key = nullptr;
          // A new handle for each value makes the writers compete in creating and opening the key
          // too, not just in setting values.
          bool good = vp::RegCreateKeyEx(vp::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Shared",
                                         vp::KEY_ALL_ACCESS, &key) == vp::ERROR_SUCCESS;
          good = good && vp::RegSetDword(key, name, static_cast<vp::DWORD>(v)) == vp::ERROR_SUCCESS;
          if (key != nullptr) vp::RegCloseKey(key);
          if (!good) {
            std::lock_guard<std::mutex> lock(okMutex);
            ok = false;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    // Needs no lock, as the joins above have ended the threads that could write ok.
    return ok;
  };
  std::vector<pid_t> children;
  // Children 1 and 2 are forked before this process starts its own writer threads, since a fork
  // copies just the calling thread and could leave a lock held in the child. The parent then
  // writes as process 0.
  for (int p = 1; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The exit status is how the child reports its result, and _exit keeps it from running on into
    // the rest of the test.
    if (pid == 0) ::_exit(writeAll(p) ? 0 : 1);
    children.push_back(pid);
  }
  EXPECT_TRUE(writeAll(0));
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  vp::HKEY key = nullptr;
  ASSERT_EQ(vp::RegOpenKeyEx(vp::HKEY_LOCAL_MACHINE, L"software\\shared", 0, vp::KEY_READ, &key),
            vp::ERROR_SUCCESS);
  vp::UniqueRegKey holder(key);
  for (int p = 0; p < kProcesses; ++p)
    for (int t = 0; t < kThreads; ++t)
      for (int v = 0; v < kValues; ++v) {
        // Written as "p0t0v0" but read as "P0T0V0", so the lookup ignores case here as well.
        const std::wstring name = L"P" + std::to_wstring(p) + L"T" + std::to_wstring(t) + L"V" +
                                  std::to_wstring(v);
        // The stored numbers are 0 to 9, so a 99 left in place shows that the query wrote nothing.
        vp::DWORD number = 99;
        EXPECT_EQ(vp::RegQueryDword(key, name, &number), vp::ERROR_SUCCESS)
            << "p" << p << " t" << t << " v" << v;
        EXPECT_EQ(number, static_cast<vp::DWORD>(v));
      }
}
