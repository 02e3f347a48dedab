#include "remote/ExecuteCommandThread.h"

#include "common/StringConvert.h"
#include "service/ComponentLog.h"

CExecuteCommandThread::CExecuteCommandThread(std::wstring userName, const WJsonValue& command)
    : userName_(std::move(userName)),
      uuid_(WJsonValueToString(WJsonMember(command, L"uuid"), "")),
      action_(WJsonValueToString(WJsonMember(command, L"action"), "")) {}

void CExecuteCommandThread::SetFinishCallback(FinishCallback callback) { finish_ = std::move(callback); }

void CExecuteCommandThread::Start() {
  WriteComponentLogWith([&] {
    return L"CExecuteCommandThread taken " + Utf8ToWide(uuid_) + L" " + Utf8ToWide(action_) + L"\r\n";
  });
}
