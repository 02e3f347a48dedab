#pragma once
// The JSON text of an MFT message as the MFT server reads it. The messages
// write their own text (CMFTTransferInfo::MakeJson and WriteJson); this is
// the form for callers that hold a message by const reference.
#include <string>

class CMFTTransferInfo;

// The text WriteJson would store in the message.
std::wstring MakeMFTMessageJson(const CMFTTransferInfo& message);
