#pragma once
// Making sure a page's user has a running tray program before a request that
// needs it goes to the tray: shared by the page request modules of the HTTP
// and WebSocket servers.
#include <string>

// Returns at once (true) when a tray program runs as the user. Otherwise the
// user's remembered port is forgotten, the tray program is started in the
// user's session with the service's launch arguments, and the call waits for
// its port report, at most the configured "trayStartWaitMs". False when that
// wait ended without a port for the user (the launch failed, the tray never
// reported, or the service is stopping): the request that needed the tray
// fails. A page whose account is unknown (an empty name) has no tray:
// false at once, and no other account's tray is asked in its place.
bool StartTrayIfNeeded(const std::wstring& userName);
