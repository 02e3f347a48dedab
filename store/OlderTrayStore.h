#pragma once
// The older layout's tray store. Before the tray kept a secret of its own,
// it keyed the protected columns of its transfer store (in its user's state
// folder) with the service's install secret. At the tray's first start the
// service hands that secret to the tray, which reads its store once with it
// and keys it again with its own (CTransferInfoDBManager::
// RekeyDownloadTransfers), so a download under way at the upgrade resumes.
//
// The secret goes only to the account whose store was keyed with it: the
// store must hold a request row whose coded text deciphers with this
// install's secret into a request, which only one that had the secret could
// have written. The account is thus given nothing it did not have, and a
// store that merely looks like an older one gets nothing.
#include <string>

#include "platform/FileAccount.h"

// A store in the state folder and no secret of the tray's own beside it
// (keys/record.key): what an older layout's tray left. Read with the rights
// of the process.
bool IsOlderLayoutTrayStore(const std::string& stateFolder);

// IsOlderLayoutTrayStore, read with the account's rights, and a request row
// of that store keyed with this process's install secret.
bool IsTrayStoreKeyedWithInstallSecret(const std::string& stateFolder, const velo::platform::FileAccount& account);

// The install secret and its kept adapter address as the one text handed
// to the tray; empty when they are unavailable.
std::string InstallSecretHandOverText();
// The two back from such a text; false for a text of another form.
bool ReadInstallSecretHandOver(const std::string& text, std::string* secret, std::string* macText);
