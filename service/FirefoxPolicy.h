#pragma once
// The Firefox autoconfiguration pair that makes Firefox trust the system's
// certificate store, so pages reach the local TLS servers without a
// certificate warning. Only missing files are created; files already there
// stay as they are, whatever they hold.
//
// Firefox folders visited, in order: "<Program Files>/Mozilla Firefox" for
// the Program Files and the Program Files (x86) shell folders (under
// $VELOTRA_ROOT), then the folders where Linux installs Firefox
// (platform/BrowserFolders.h: /usr/lib/firefox-esr and /usr/lib/firefox,
// or the folders listed in VELOTRA_FIREFOX_FOLDERS).
//
// Called once per service start from the service main's thread.

// "velotra_vedizor.cfg", placed in the Firefox folder.
inline constexpr char kFirefoxPolicyCfgName[] = "velotra_vedizor.cfg";
// "velotra_vedizor.js", placed in the folder's "defaults/pref".
inline constexpr char kFirefoxPolicyJsName[] = "velotra_vedizor.js";

// Writes the missing files of every Firefox folder that exists, each through
// a flushed side file linked into place, so a crash mid-write never leaves a
// partial file (the next start writes it whole). A missing
// "defaults/pref" folder is not created (only the .cfg file is written
// there). Failures skip the file concerned and are not reported.
void WriteFirefoxPolicy();
