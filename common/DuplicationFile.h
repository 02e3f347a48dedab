#pragma once
// What a job does with a target file that already exists. The values travel
// in requests and stored records as plain integers, so they are fixed.
#include <cstdint>
#include <string>

enum eDuplicationFile : int32_t {
  DUPLICATION_NUMBERING = 0,  // keep both: the new file gets a numbered name
  DUPLICATION_OVERWRITE = 1,
  DUPLICATION_RELAY = 2,      // continue an earlier partial file
  DUPLICATION_NOSEND = 3,
  DUPLICATION_CONFIRM = 4,
};

// The value a request's duplicate-handling word names ("numbering",
// "overwrite", "relay", "nosend", "confirm"; exact case); any other word
// gives `unknown`, which differs between request kinds.
inline eDuplicationFile DuplicationFileFromWord(const std::wstring& word, eDuplicationFile unknown) {
  if (word == L"numbering") return DUPLICATION_NUMBERING;
  if (word == L"overwrite") return DUPLICATION_OVERWRITE;
  if (word == L"relay") return DUPLICATION_RELAY;
  if (word == L"nosend") return DUPLICATION_NOSEND;
  if (word == L"confirm") return DUPLICATION_CONFIRM;
  return unknown;
}
