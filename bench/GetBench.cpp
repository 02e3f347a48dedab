// get_bench serve <folder>      serves the folder's files on 127.0.0.1 (a
//                               free port, printed as "port N") until its
//                               standard input closes
// get_bench get <url> <file>    one GET through our client (CVeloCURL with a
//                               write callback into the file), as a download
//                               writes a slice; exits 0 on a 2xx answer
// bench/run.sh puts the "get" time beside `curl -o` of the same file from the
// same server.
#include <civetweb.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "common/StringConvert.h"
#include "request/ResponseData.h"
#include "request/VeloCURL.h"

namespace {

int Serve(const std::string& folder) {
  mg_init_library(0);
  const char* options[] = {"listening_ports", "127.0.0.1:0", "document_root", folder.c_str(),
                           "num_threads",     "4",           nullptr};
  mg_callbacks callbacks{};
  mg_context* context = mg_start(&callbacks, nullptr, options);
  if (context == nullptr) {
    std::cerr << "cannot start the server\n";
    return 1;
  }
  mg_server_port port{};
  if (mg_get_server_ports(context, 1, &port) < 1) return 1;
  std::cout << "port " << port.port << std::endl;
  // Runs until the caller closes our standard input.
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  mg_stop(context);
  return 0;
}

size_t WriteToFile(char* data, size_t size, size_t count, void* file) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(file)) * size;
}

int Get(const std::string& url, const std::string& path) {
  curl_global_init(CURL_GLOBAL_ALL);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 1;
  int status = 0;
  int code = 0;
  {
    CVeloCURL client("", 30, 0, false, "", "", false);
    client.Reset();
    client.SetUrl(false, Utf8ToWide(url), L"");
    CResponseData answer("UTF-8", false, nullptr, nullptr);
    client.SetHeaderData(&answer);
    client.SetWriteCallback(file, &WriteToFile);
    code = client.SendStreamRequest();
    status = answer.GetStatusCode();
  }
  const bool closed = std::fclose(file) == 0;
  curl_global_cleanup();
  if (code != 0 || status / 100 != 2 || !closed) {
    std::cerr << "GET failed: curl " << code << ", status " << status << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "serve") == 0) return Serve(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "get") == 0) return Get(argv[2], argv[3]);
  std::cerr << "usage: get_bench serve <folder> | get_bench get <url> <file>\n";
  return 2;
}
