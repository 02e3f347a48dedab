#pragma once
// Where the tray program, its port files and its own state lie. The install
// step (veloinstall, scripts/install.sh), the service and the tray program
// share these names.
//
//   $VELOTRA_ROOT/Program Files/VELOTRA/          the program folder: root's, 0755
//   $VELOTRA_ROOT/Program Files/VELOTRA/velotray  the tray program: root's, 0755
//   $VELOTRA_ROOT/Program Files/VELOTRA/ports/    the port files: the service's, 0711;
//                                                 each user's file is that user's, 0600
//   <home>/.local/state/velotray/                 the tray's own state: the user's, 0700
//
// The tray runs as each desktop user, so its program lies where every
// account may run it, outside the data folder, which (with the service's
// secret, stores and logs) is root's alone. The port folder lets a tray
// reach the file the service made for its account by name, never list the
// others or put anything there.

// Folder of the product below the shell's "Program Files".
inline constexpr char kProgramFolderName[] = "VELOTRA";
// File name of the tray program in the program folder. Linux programs carry
// no ".exe" extension.
inline constexpr wchar_t kVelotrayProgramName[] = L"velotray";
// Folder of the port files below the program folder.
inline constexpr char kPortFolderName[] = "ports";
// The tray's own state (its transfer store, the secret that protects it,
// its logs) lies in its user's state folder: <home>/.local/state/ joined
// with this name, its logs in kTrayLogFolderName below it.
inline constexpr char kTrayStateFolderName[] = "velotray";
inline constexpr char kTrayLogFolderName[] = "Logs";
