#include "server/ReplyTexts.h"

#include <civetweb.h>

const char kPlainFailureReplyText[] =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n";

void WritePlainReply(mg_connection* connection, const std::string& body) {
  mg_printf(connection, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n",
            static_cast<int>(body.size()));
  if (!body.empty()) mg_write(connection, body.data(), body.size());
}
