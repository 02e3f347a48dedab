#pragma once
// Runs one remote command on the test's thread, through the command
// thread's gate and action table, for the paired id "D1" (the test pairs
// the agent first), and reads back the reply it builds.
#include <string>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "common/BoundedJson.h"
#include "common/StringConvert.h"
#include "remote/ExecuteCommandThread.h"

namespace velo::test {

// The "result" of the command's reply; "<none>" when it sent none.
inline std::string RunPairedCommand(const std::string& action, const std::string& param) {
  WJsonDocument command;
  const std::string text = R"({"uuid":"u","deviceId":"D1","action":")" + action + R"(","param":)" + param + "}";
  EXPECT_TRUE(ParseBoundedWJson(Utf8ToWide(text), command)) << text;
  const auto thread = boost::make_shared<CExecuteCommandThread>(L"", command);
  std::string result = "<none>";
  thread->SetReplyObserver([&](const std::wstring& inner) {
    WJsonDocument reply;
    if (ParseBoundedWJson(inner, reply)) result = WJsonValueToString(WJsonMember(reply, L"result"), "");
  });
  thread->ExecuteCommand();
  return result;
}

}  // namespace velo::test
