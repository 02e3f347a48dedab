#pragma once
// The JSON text of an MFT message as the MFT server reads it. The job's
// reporter fills message objects with fields only; whoever queues one with
// the MFT manager renders its text here first.
#include <string>

class CMFTTransferInfo;

// The compact JSON object of the message: a status message with its
// transfer figures and status word (an error object for status 5), any
// other message with its action word, transferId and extra data.
std::wstring MakeMFTMessageJson(const CMFTTransferInfo& message);
