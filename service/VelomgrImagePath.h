#pragma once
// Where velosvc finds velomgr: the "ImagePath" of velomgr's service key.
#include <string>

// Image path of the velomgr service (narrow text); empty when it could not be
// read. Written once by the process entry before any thread starts.
extern std::string VelomgrImagePath;

// Reads HKLM "SYSTEM\CurrentControlSet\Services\velomgr" value "ImagePath"
// and prints "path : <path>", or prints "velosvc Reg Open Error." when the
// key cannot be opened; the path, empty when it could not be read or does
// not fit in 259 characters. Safe on any thread.
std::string QueryVelomgrImagePath();
// QueryVelomgrImagePath into VelomgrImagePath.
void ReadVelomgrImagePath();
