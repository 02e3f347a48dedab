#pragma once
// Process-wide signal dispositions that Windows programs never had to think
// about.
namespace velo::platform {

// A peer that closes a socket while we write to it must fail that write
// (EPIPE), not end the process: libcurl with CURLOPT_NOSIGNAL and OpenSSL
// write to sockets without MSG_NOSIGNAL. Call once, early in main.
void IgnoreBrokenPipe();

}  // namespace velo::platform
