#pragma once
// The request router of the local HTTP server: runs on the worker that read
// the request. It refuses foreign Host names and unlisted page origins
// (OriginPolicy.h) before anything runs, answers refused methods and CORS
// preflights itself, hands "/response", "/webpage" and "/speedcheck" to
// their request modules and answers the GET routes (GetRoutes.h). Request
// modules answer on the connection themselves; a module failure gets the
// failure reply text. A peer that is not on this machine (the server also
// listens on server.conf's "lan_address") reaches "/deviceId" alone.
class CHttpConnection;
class CServerContext;

// False when the path is no route: the server then answers 404.
bool RouteRequest(CHttpConnection& connection, CServerContext& server);
// A request the server could not read as HTTP (a malformed header such as
// "Content-Length: x"), judged by what could be read of its line and
// headers: a listed page (or a local program) gets the failure reply text
// with its CORS lines, so it can read that the request failed; a refused
// Host or origin gets its refusal.
void ReplyUnreadableRequest(CHttpConnection& connection, CServerContext& server);
