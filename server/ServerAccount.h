#pragma once
// The account the service runs as, by name: a page request whose user is
// this account may have the service look at its paths itself.
#include <string>

// Empty when the account could not be named.
std::wstring ServiceAccountName();
