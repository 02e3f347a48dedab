#pragma once
// Questions about a path that a page or a local program named (does it
// exist, is it a folder, how large is it, is it empty), answered about the
// entry that opening the path would reach (OpenNamedEntry, NoFollowFile.h):
// ordinary links are followed as the asker would follow them, the kernel's
// own links of /proc never are, and a path that would pass through one, or
// lead onto /proc, reads as a path that does not exist. Through those links
// a thread of the service reaches the service's own open files and folders
// whatever rights it holds, so plain stat(2) there would tell the asker the
// kind and size of the service's files.
//
// Each answer is one look at one entry reached once (no second walk of the
// path between the question and the answer). Call them inside the asking
// account's scope (FileAccount.h) so the kernel checks its rights on the
// way. The std::filesystem forms set ec as the library's own would
// (no_such_file_or_directory for a missing path, is_a_directory for the
// size of a folder).
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace velo::platform {

// stat(2) of the entry (the last link followed unless followLast is
// false); false with errno (ENOENT for a path that would pass the kernel's
// links or lead onto /proc).
bool StatNamedPath(const std::string& path, struct stat* info, bool followLast = true);

// As std::filesystem::status and symlink_status: file_type::not_found for a
// path that is not there (ec then holds the reason, as the library's does),
// file_type::none for a look that failed otherwise.
std::filesystem::file_status NamedStatus(const std::string& path, std::error_code& ec, bool followLast = true);
// As std::filesystem::exists: ec cleared for a path that is not there, set
// (and false) when the look failed otherwise.
bool NamedExists(const std::string& path, std::error_code& ec);
// As std::filesystem::file_size: the size of a regular file only.
std::uintmax_t NamedFileSize(const std::string& path, std::error_code& ec);
// As std::filesystem::is_empty: a folder without entries, or a regular file
// of no bytes. The folder is opened as OpenNamedPath opens it.
bool NamedIsEmpty(const std::string& path, std::error_code& ec);

}  // namespace velo::platform
