#pragma once
// Folder paths as the ECM server names them. The upload keeps folder names
// in the server's backslash form (transfer/model/UploadPathNames.h); the ECM
// server wants its paths with slashes, made of the job's root path, its
// sub-folder and the folder name.
#include <string>

// Every backslash of path turned into a slash, in place.
void ToSlashPathW(std::wstring& path);

// Joins two parts of a server path with one backslash, none when the left
// part ends or the right part begins with a slash or backslash; an empty
// part gives the other one.
std::wstring JoinServerPath(const std::wstring& left, const std::wstring& right);

// The full server path of a folder: the root path without one trailing
// slash, then the sub-folder, then the folder name, all in slash form
// ("/docs/", "team", "a\b" give "/docs/team/a/b").
std::wstring EcmServerPath(const std::wstring& rootPath, const std::wstring& subDir, const std::wstring& folder);
