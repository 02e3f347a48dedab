#pragma once
// Where velomgr finds the transfer service and its settings: read from the
// registry once per service start, before the watchdog starts, and only read
// afterwards.
#include <string>

// The "ImagePath" of velosvc's service key; empty when it cannot be read.
extern std::string TransferServiceImagePath;
// The "configPath" value (velosvc's configuration folder, where server.conf
// lies); empty when it cannot be read.
extern std::string ConfigurationFolder;

// Fills both texts and prints "velonode path : <path>" and an empty line, or
// "velobase RegOpen Error." first when velosvc's service key cannot be
// opened.
void ReadServiceRegistry();
