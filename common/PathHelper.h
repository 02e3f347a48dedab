#pragma once
// Joining and cutting native paths in the system's two text forms: narrow
// strings hold UTF-8, wide strings hold Unicode code points. Conversions skip
// invalid sequences and read up to the first NUL (common/StringConvert.h).
//
// Join rule: an empty left part gives the right part; an empty right part
// gives the left part; otherwise one "/" goes between them only when the left
// part does not end with "/" and the right part does not begin with one (when
// both have one, both stay).
#include <cstddef>
#include <string>

// The longest name IsPlainFolderName accepts.
inline constexpr size_t kMaxPlainFolderName = 128;

// True when name can stand unchanged as one folder or file name below a
// folder of ours: 1 to kMaxPlainFolderName characters, each an ASCII letter,
// digit, "-", "_" or ".", and neither "." nor "..". Transfer ids name their
// log and state folders only when they pass; anything else ("../x", "a/b",
// "/etc", "", ".", very long texts) could lead a path out of its folder.
bool IsPlainFolderName(const std::string& name);

// The path up to and including its last "/"; when it has none, up to and
// including its last "\"; when it has neither, empty.
std::wstring GetParentPath(std::wstring path);

std::wstring JoinPathW(std::wstring left, std::wstring right);
std::string JoinPathA(std::string left, std::string right);
// The narrow part is converted to wide before joining.
std::wstring JoinPathWA(std::wstring left, std::string right);
std::wstring JoinPathAW(std::string left, std::wstring right);
// JoinPathA, then the result converted to wide.
std::wstring JoinPathAAToW(std::string left, std::string right);
// JoinPathWA / JoinPathAW, then the result converted to UTF-8.
std::string JoinPathWAToA(std::wstring left, std::string right);
std::string JoinPathAWToA(std::string left, std::wstring right);

// A copy with every "/" replaced by "\": the Windows form of a path, for the
// places where a path crosses to a peer or stored format that expects it.
std::wstring ToBackslashPath(std::wstring path);
