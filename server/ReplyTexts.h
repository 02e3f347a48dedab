#pragma once
// The local HTTP server's complete reply texts, written on a connection as
// they stand.
#include <string>

struct mg_connection;

// "HTTP/1.1 500 Internal Server Error" with no body, for a stopping server or
// a "/response" request that could not be read. The tray is no browser page,
// so no CORS lines: the page routes, which need them, bring their own texts.
extern const char kPlainFailureReplyText[];

// The plain reply text with body (no CORS lines): the "/response" answers
// to the tray program.
void WritePlainReply(mg_connection* connection, const std::string& body);
