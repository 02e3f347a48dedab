#pragma once
// The request router of the local HTTP server: runs on the worker that read
// the request. It refuses foreign Host names and unlisted page origins
// (OriginPolicy.h) before anything runs, answers refused methods and CORS
// preflights itself, and hands "/response" and "/webpage" to their request
// modules. Request modules answer on the connection themselves; a module
// failure gets the failure reply text.
class CHttpConnection;
class CServerContext;

// False when the path is no route: the server then answers 404.
bool RouteRequest(CHttpConnection& connection, CServerContext& server);
