/*
 * Returns the message's own MakeJson text without storing it there.
 */
#include "notify/MFTMessageJson.h"

#include "transfer/job/MFTTransferInfo.h"

std::wstring MakeMFTMessageJson(const CMFTTransferInfo& message) { return message.MakeJson(); }
