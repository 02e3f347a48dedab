#pragma once
// The folder that stands for the Windows system drive and machine-wide state
// (registry, service database, firewall store, shell folders). Every test and
// every run can live in its own root by setting VELOTRA_ROOT.
#include <filesystem>
#include <string>

namespace velo::platform {

// $VELOTRA_ROOT, or /var/lib/velotra when unset or empty. Read on every call
// so tests can point one process at several roots in turn.
std::filesystem::path VeloRoot();

// Maps a Windows absolute path ("C:\Logs\", "c:/x/y") to its place under the
// root ("$VELOTRA_ROOT/Logs/"). The drive letter is dropped, separators become
// "/", and a trailing separator is kept. Paths that are not Windows-absolute
// are returned unchanged (with "\" turned into "/").
std::string MapWindowsPath(const std::string& windowsPath);
std::wstring MapWindowsPath(const std::wstring& windowsPath);

}  // namespace velo::platform
