#pragma once
// The per-install secret: 32 random bytes made once per installation and kept
// in the configuration folder with service-only rights, so that texts
// protected with it (the protected columns of the transfer records) cannot be
// read back from a copy of the stores alone, even on a machine with the same
// network adapter.
//
// Place: <configuration folder>/keys/record.key; the "keys" folder is 0700
// and the file 0600, both tightened again whenever the secret is read. A
// missing file is created from the system's cryptographic random generator;
// creation is atomic (written aside, then linked into place), so processes
// that race on a fresh install all end up with the one file that won.
// An existing file is never replaced: if it is not a regular file of exactly
// 32 bytes the secret is unavailable (replacing it would silently make every
// stored record unreadable).
//
// Seam for the configuration: CVelosvcConfig calls SetInstallSecretFolder with
// its configuration folder once it has read it. Until then (and in programs
// without a configuration) the folder is $VELOTRA_ROOT/ProgramData/VELOTRA,
// read from the environment at each call.
//
// Thread-safe. The secret and the kept adapter address are cached per file
// path for the life of the process.
#include <string>

void SetInstallSecretFolder(const std::string& configFolder);

// A secret and adapter address given to this process (another install's,
// handed over), used in place of the folder's own while set: how the tray
// reads a store that was keyed with the service's secret, once, to key it
// again with its own. An empty secret clears it.
void SetInstallSecretOverride(const std::string& secret, const std::string& macText);
// The configuration folder in use (set, or the default above).
std::string GetInstallSecretFolder();
// Full path of the secret file below that folder.
std::string GetInstallSecretPath();
// The 32 secret bytes, created when missing; false when the folder or the file
// cannot be made or read, or the file is damaged. A secret that exists but
// cannot be used is logged as an error (once per file and process).
bool GetInstallSecret(std::string& secret);

// The adapter address text that keys this install's texts (host.conf and the
// protected record columns, which mix in the MAC address of the adapter on
// the gateway's subnet). It is kept beside the secret (keys/adapter.mac, the
// same rights), so the keys stay the same when adapters are added, removed or
// renumbered, or the network is down at a start. Made from the current
// adapter's MAC text on first use and never replaced; false (with an error
// line) when none is kept and no adapter qualifies, or the kept file is
// damaged: an empty address is never a key.
bool GetInstallMacText(std::string& macText);
// Full path of that file.
std::string GetInstallMacPath();
// Whether a MAC text can key: not empty and not all zeros (an adapter that
// reports no address).
bool IsUsableMacText(const std::string& macText);
