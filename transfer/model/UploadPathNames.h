#pragma once
// How upload entries name their files and folders: the chosen path's
// normal form, the parent folder, the last component and the folder name
// sent to the server (relative to a base folder, in the server's backslash
// form). Shared by the job builders' list building and the upload
// file-list thread.
#include <string>

// A chosen path in its normal form: a path holding no "/" gets one
// appended; a trailing "/" that is not the only one is dropped ("/data/"
// becomes "/data", "/" stays "/").
std::wstring NormalizeChosenPath(std::wstring path);

// The folder holding path: "/data" for "/data/photos" and "/data/photos/",
// "/" for "/data", empty for a bare name.
std::wstring ParentFolderOf(std::wstring path);

// The last component of path (the whole text when it holds no "/").
std::wstring LastPathComponent(const std::wstring& path);

// The folder's path below base with "/" between components; empty at the
// base itself or outside it. Compared by spelling first (a chosen link to a
// folder keeps its names), then through the file system.
std::wstring RelativeFolder(const std::wstring& base, const std::wstring& folder);

// RelativeFolder in the backslash form the server receives.
std::wstring UploadFolderName(const std::wstring& base, const std::wstring& folder);
