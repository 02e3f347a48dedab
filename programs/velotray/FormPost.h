#pragma once
// One multipart form posted to the service's local HTTP server on
// 127.0.0.1, the way the tray program reports its port and results.
#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velotray {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// The body of a multipart/form-data request with these fields, in order.
std::string MultipartBody(const FormFields& fields, const std::string& boundary);

// Posts the form to http://127.0.0.1:<port><path> and calls `done` on the
// I/O context's thread with the answer's status (0 when there was none)
// and an error text (empty on success). Gives up after timeoutMs.
void PostForm(boost::asio::io_context& io, unsigned short port, const std::string& path,
              const FormFields& fields, int timeoutMs,
              std::function<void(int status, const std::string& error)> done);

}  // namespace velotray
