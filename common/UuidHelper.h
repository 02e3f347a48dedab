#pragma once
// New identifiers: random (version 4) UUIDs as 36 characters of lower-case
// hexadecimal in groups of 8-4-4-4-12. Each call seeds a fresh generator from
// the system random source; a failing source raises the library's exception.
#include <string>

std::string CreateUuidA();
std::wstring CreateUuidW();
