// The client's pure rules, apart from libcurl so that tests reach them
// without a server (no TLS server runs in the tests, yet the https rules
// must hold).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace qor::http::internal {

// A URL's parts as libcurl splits them: scheme and host in lower case, the
// host of an IPv6 address in brackets, the port with the scheme's default.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};

// What following one redirect does to the request.
struct RedirectPlan {
  // Authorization, Cookie and the request's own credential headers go on.
  bool keep_credentials = true;
  // The request goes on as a GET without its body.
  bool as_get = false;
};

// The plan for following a redirect with this status from `from` (the hop
// that answered) to `to`, where `origin` is the request's first URL; an
// error names why it is refused: only http and https are followed, never
// from https to http. Credentials stay with the origin's host and port; a
// 303 (not after HEAD) and a 301 or 302 after a POST go on as a GET.
Result<RedirectPlan> PlanRedirect(const std::optional<UrlParts>& origin,
                                  const std::optional<UrlParts>& from,
                                  const std::optional<UrlParts>& to, int status,
                                  std::string_view method);

// libcurl's text of a transport error without the timings and byte counts
// it carries ("after 3 ms", "with 0 bytes received", "with 5009 bytes
// remaining to read"), so that the same fault gives the same text each time
// and a warning logged once per new text stays once.
std::string TransportErrorText(std::string_view curl_text);

}  // namespace qor::http::internal
