#pragma once
// Questions the service asks about files and folders: relative paths, file
// times, yes/no tests (readable, writable, locked, an image, inside a
// protected system folder). Wide paths are converted to UTF-8 for the file
// system; paths are native ("/" separates). No state is kept; all may run on
// any thread at once. None throws for file-system errors: they answer false
// or an empty text.
#include <cstdint>
#include <string>
#include <system_error>

#include "platform/FileAccount.h"
#include "platform/FileProbe.h"

// The path relative to the base folder ("sub/a.txt" for base "/data" and path
// "/data/sub/a.txt"); empty when the path equals the base or lies outside it.
// Both are made absolute and resolved through the file system as far as they
// exist. When that fails, they are compared by their spelling, component by
// component after "." and ".." are resolved, so "/data2/x" is never inside
// "/data" and "/data/../etc" never either.
std::wstring GetRelativePath(std::wstring base, std::wstring path);

// Times of a file or folder as seconds since 1970-01-01 UTC into the pointers
// given (null pointers are skipped). Creation is the birth time, or the
// status-change time on file systems that keep none. False, with nothing
// stored, when the path does not exist or cannot be examined.
bool GetFileTimesW(std::wstring path, int64_t* creation, int64_t* lastAccess,
                   int64_t* lastWrite);
bool GetFileTimesA(std::string utf8Path, int64_t* creation, int64_t* lastAccess,
                   int64_t* lastWrite);

// Makes the folder and the missing folders above it for a user's files (a
// download's folders): each folder made here gets 0755 whatever the
// service's umask, so the user reaches what was fetched for them. True when
// the folder exists afterwards as a folder; else false with ec set.
bool CreateFoldersForUser(const std::string& utf8Path, std::error_code& ec);

// A folder that can be opened and listed, or a regular file that opens for
// reading and whose one-byte read does not fail (an empty file passes).
// FIFOs, sockets and devices are not readable files.
bool IsFileReadable(std::wstring path);
// A folder: a probe file with a fresh random name can be created in it,
// written and removed. Anything else: the service may write it (false for a
// path that does not exist).
bool IsFolderWritable(std::wstring path);
// The file cannot be taken for exclusive reading and writing: missing, a
// folder, no write access, read-only (no write permission bit), or held under
// an advisory lock by another open file.
bool IsFileLocked(std::wstring path);
// A regular file that starts with a BMP, GIF, PNG, TIFF, JPEG or JPEG 2000
// signature.
bool IsImageFileA(std::string utf8Path);
bool IsImageFileW(std::wstring path);

// The same questions about a path that a page or a local program named,
// asked with the rights of the account that named it
// (platform/FileAccount.h): a file or folder that account could not open,
// search or follow a link to answers as one that cannot be read (times:
// false, locked: true). Every look reaches the path as opening does
// (platform/NamedPathStatus.h): one through the kernel's links of /proc
// answers as a path that is not there.
bool IsFileReadable(std::wstring path, const velo::platform::FileAccount& account);
// IsFileReadable with the reason of a no: kUnknown when the service could
// not look at all (out of descriptors or memory), which says nothing of
// the file.
velo::platform::ProbeAnswer ProbeFileReadable(std::wstring path, const velo::platform::FileAccount& account);
bool IsFileLocked(std::wstring path, const velo::platform::FileAccount& account);
bool IsImageFileW(std::wstring path, const velo::platform::FileAccount& account);
bool GetFileTimesW(std::wstring path, int64_t* creation, int64_t* lastAccess, int64_t* lastWrite,
                   const velo::platform::FileAccount& account);
// A folder holding at least one entry.
bool IsNonEmptyFolder(std::wstring path, const velo::platform::FileAccount& account);
// The path carries the Windows system attribute (platform/FileAttributes.h);
// a query that fails answers true, as every attribute reads set then.
bool HasSystemAttribute(std::wstring path, const velo::platform::FileAccount& account);

// The path lies inside a folder where the service must not put a user's
// files: the shell folders of the system drive under $VELOTRA_ROOT (the
// Start menus, Program Files, Program Files (x86), ProgramData, Windows) and
// the Linux system folders (/usr, /etc, /var, ... and "/" itself). The folder
// itself counts as inside; a sibling whose name merely starts the same way
// does not. Letter case is ignored, so refusal errs to the safe side.
bool IsProtectedFolderPath(std::wstring path);

// The absolute form of the path that IsProtectedFolderPath compares. An
// existing path is resolved through the file system (links followed) and
// ends with "/". Otherwise the longest existing leading part is resolved
// that way and the rest by its spelling ("." dropped, ".." removing the
// component before it, never above "/"), with no trailing "/"; a relative
// path is taken against the current folder.
std::wstring NormalizeFolderPath(std::wstring path);
