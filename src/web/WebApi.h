// The API for scripts under /api/v1: JSON in and out, a session or an API
// token (ApiTokens.h, checked by the router), refusals as
// {"error": code, "text": message} with their HTTP status.
//
// Most rows are a JSON face over a console route (the same handler, port
// and right): the JSON object body becomes the console's form, a path's last
// part (a node's GUID, a platform's row id) one of its fields, and the console's refusals take
// the API's form. A few answer for themselves: adding a node (the login
// test is run by the server, then the add, WebSettings.h), the channel tree
// with SIP ids and live addresses, the SIP platforms with their states and
// sessions, the log tail and the API document (docs/api/openapi.json,
// compiled in; a unit test holds it and these rows together).
//
// The console's own token page (/api/tokens) is here too: a logged-in user
// makes, lists and revokes its own tokens; a token cannot make tokens.
//
// Threads: the web io thread; database work on the web worker.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "web/WebRouter.h"

namespace dozivo::web {

// The /api/v1 rows and the token page's rows.
std::span<const tWebRoute> apiRoutes();

// The API document (JSON text).
std::string_view openApiDocument();

// The API's form of a refusal the console answered with status st and
// body (its "error" and "text" kept where it had them).
std::string apiErrorOf(unsigned st, std::string_view body);

}  // namespace dozivo::web
