// The channel to the running tracker: one HTTP request a call over its
// control socket, the user's permission for changes, and the twelve settings
// tools that go through it. Internal to the package.
//
// Nothing is kept between calls: every call reads config.toml and the
// environment again and opens its own connection, so calls may run at once.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/http/client.hpp"
#include "internal/mcpserver/mcpserver.hpp"
#include "internal/mcpserver/server.hpp"

namespace qor::mcpserver {

// The tracker did not answer on its socket (or there is no channel at all).
// Tested by identity.
inline const Error ErrNotRunning = Error::Sentinel(
    "qor is not running: start the qorvane app (or `qor serve`) and try again; changes are made "
    "through the running app");

// The longest answer read from the tracker; the rest is cut off.
inline constexpr size_t kMaxAnswerBytes = 8 << 20;

// The client of one call: every connection dials c's socket, whatever host
// the request names, and a request has 30 seconds in all.
http::Client ClientFor(const Control& c);

// One request to the tracker. body, when given, is sent as JSON. The answer
// is a JSON object ({} for an empty body); a status of 300 or above is the
// API's error text, or "<method> <path>: HTTP <status>" without one. c may be
// null (no channel).
Result<OrderedJson> Call(const Context& ctx, const Control* c, std::string_view method,
                         std::string_view path, const OrderedJson* body = nullptr);
// Call when Allowed, else the ErrNotAllowed error without any connection.
Result<OrderedJson> Change(const Context& ctx, const Control* c, std::string_view method,
                           std::string_view path, const OrderedJson* body = nullptr);

// mcp.allow_changes of config.toml as loaded now (file, keychain, this
// process's environment, validation); false without a channel, without a
// config path or when loading fails.
bool Allowed(const Control* c);
// The message catalogue's language for the user's ui.language, as now.
std::string Lang(const Control* c);
// The refusal of a change, naming the app's page, card and switch that allow
// them in the user's language.
Error ErrNotAllowed(const Control* c);

// Registers the settings tools after the read tools; the reading ones get
// read_only. The descriptions that name the app's buttons take the language
// of this moment.
void AddSettingsTools(Server& server, const Control& c, const Annotations& read_only);

}  // namespace qor::mcpserver
