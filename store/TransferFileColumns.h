#pragma once
// The columns that upload and download file records share, written the same
// way into either file's row.
#include <string>

#include "store/StoreRowValues.h"
#include "transfer/model/TransferFileInfo.h"

void AddTransferFileColumns(StoreRowValues& values, const std::string& transferId, const CTransferFileInfo& file);
