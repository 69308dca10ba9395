#include "internal/http/client.hpp"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/text.hpp"
#include "internal/base/time.hpp"
#include "internal/http/addr.hpp"
#include "internal/http/client_internal.hpp"
#include "internal/http/curl_api.hpp"
#include "internal/http/url.hpp"

namespace qor::http {

namespace {

// Loopback hosts never go through a proxy: libcurl would otherwise send
// them to http_proxy like any other host.
constexpr std::string_view kLoopbackNoProxy = "127.0.0.0/8,localhost,::1";
constexpr size_t kMaxIdleHandles = 4;

using curl::Api;
using curl::Code;
using curl::Info;
using curl::MCode;
using curl::Option;
using curl::UCode;
using curl::UPart;

SteadyTime Now() { return std::chrono::steady_clock::now(); }

// "Get", "Post", … as Go's errors name the operation.
std::string OpName(std::string_view method) {
  std::string out = AsciiLower(method);
  if (!out.empty()) out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string NoProxyList() {
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  std::string list = env == nullptr ? "" : env;
  if (TrimSpace(list) == "*") return list;
  if (!list.empty()) list += ",";
  list += kLoopbackNoProxy;
  return list;
}

using internal::UrlParts;

std::optional<UrlParts> ParseUrl(const Api& c, const std::string& url) {
  curl::Url* u = c.url();
  if (u == nullptr) return std::nullopt;
  std::optional<UrlParts> out;
  if (c.url_set(u, UPart::kUrl, url.c_str(), 0) == UCode::kOk) {
    UrlParts p;
    char* part = nullptr;
    if (c.url_get(u, UPart::kScheme, &part, 0) == UCode::kOk) {
      p.scheme = AsciiLower(part);
      c.free(part);
    }
    if (c.url_get(u, UPart::kHost, &part, 0) == UCode::kOk) {
      p.host = AsciiLower(part);
      c.free(part);
    }
    if (c.url_get(u, UPart::kPort, &part, curl::kUrlDefaultPort) == UCode::kOk) {
      p.port = part;
      c.free(part);
    }
    out = std::move(p);
  }
  c.url_cleanup(u);
  return out;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One multi handle with its easy handle; the multi handle keeps the
// connection cache, so reusing the pair reuses connections.
struct Handles {
  curl::Multi* multi = nullptr;
  curl::Easy* easy = nullptr;
};

// State of one exchange, seen by libcurl's callbacks.
struct Exchange {
  const ClientRequest* req = nullptr;
  bool follow = false;
  // The cap on the body and what reaching it means, the request's own
  // where it sets them.
  size_t max_bytes = 0;
  bool truncate = false;
  Response resp;
  bool headers_done = false;
  bool discard_body = false;
  size_t received = 0;
  bool too_large = false;
  bool truncated = false;
  std::optional<Error> callback_error;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (StartsWith(line, "HTTP/")) {
    // A new answer (after a 100 Continue, or the first one).
    x->resp.headers = Headers();
    x->headers_done = false;
    auto sp = line.find(' ');
    x->resp.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  if (line.empty()) {
    if (x->resp.status >= 100 && x->resp.status < 200) return len;
    x->headers_done = true;
    if (x->follow && IsRedirect(x->resp.status) && x->resp.headers.Has("Location")) {
      x->discard_body = true;
      return len;
    }
    x->discard_body = false;
    if (x->req->on_head) {
      Status st = x->req->on_head(x->resp);
      if (!st) {
        x->callback_error = st.error();
        return 0;
      }
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    x->resp.headers.Add(std::string(TrimSpace(line.substr(0, colon))),
                        std::string(TrimSpace(line.substr(colon + 1))));
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (x->discard_body) return len;
  std::string_view chunk(data, len);
  size_t cap = x->max_bytes;
  bool over = false;
  if (cap > 0 && x->received + len > cap) {
    over = true;
    if (!x->truncate) {
      x->too_large = true;
      return 0;
    }
    chunk = chunk.substr(0, cap - x->received);
  }
  x->received += chunk.size();
  if (x->req->on_body) {
    if (!chunk.empty()) {
      Status st = x->req->on_body(chunk);
      if (!st) {
        x->callback_error = st.error();
        return 0;
      }
    }
  } else {
    x->resp.body.append(chunk);
  }
  if (over) {
    x->truncated = true;
    return 0;
  }
  return len;
}

long Millis(Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

namespace internal {

namespace {

// Length of the run of digits (after an optional '-') at s[i], 0 when none.
size_t DigitsAt(std::string_view s, size_t i) {
  size_t j = i;
  if (j < s.size() && s[j] == '-') ++j;
  size_t d = j;
  while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
  return j == d ? 0 : j - i;
}

// Length of " <digits><unit>" at s[i] for one of the units, 0 when none.
size_t NumberWith(std::string_view s, size_t i, std::initializer_list<std::string_view> units) {
  if (i >= s.size() || s[i] != ' ') return 0;
  size_t n = DigitsAt(s, i + 1);
  if (n == 0) return 0;
  for (std::string_view unit : units) {
    if (s.substr(i + 1 + n, unit.size()) == unit) return 1 + n + unit.size();
  }
  return 0;
}

}  // namespace

std::string TransportErrorText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // " after 12 ms", " after 1001 milliseconds"
    if (text.substr(i, 6) == " after") {
      if (size_t n = NumberWith(text, i + 6, {" ms", " milliseconds"})) {
        i += 6 + n;
        continue;
      }
    }
    // " with 5009 bytes remaining to read": a server that cuts its answer
    // short at another point each time is still the same fault.
    if (text.substr(i, 5) == " with") {
      if (size_t n = NumberWith(text, i + 5, {" bytes remaining"})) {
        out += " with bytes remaining";
        i += 5 + n;
        continue;
      }
    }
    // " with 0 bytes received", " with 10 out of 100 bytes received"
    if (text.substr(i, 5) == " with") {
      size_t n = NumberWith(text, i + 5, {" bytes received", " out of"});
      if (n > 0 && text.substr(i + 5 + n - 7, 7) == " out of") {
        size_t m = NumberWith(text, i + 5 + n, {" bytes received"});
        n = m == 0 ? 0 : n + m;
      }
      if (n > 0) {
        i += 5 + n;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

Result<RedirectPlan> PlanRedirect(const std::optional<UrlParts>& origin,
                                  const std::optional<UrlParts>& from,
                                  const std::optional<UrlParts>& to, int status,
                                  std::string_view method) {
  if (!to || (to->scheme != "http" && to->scheme != "https")) {
    return Fail(Errorf("only http and https are followed"));
  }
  if (from && from->scheme == "https" && to->scheme == "http") {
    return Fail(Errorf("it leaves https"));
  }
  RedirectPlan plan;
  plan.keep_credentials = origin && origin->host == to->host && origin->port == to->port;
  plan.as_get =
      (status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST");
  return plan;
}

}  // namespace internal

// Handles exist only once libcurl is loaded, so every one here was made
// through the table.
struct Client::Pool {
  std::mutex mu;
  // Guarded by mu:
  std::vector<Handles> idle;

  Handles Take(const Api& c) {
    {
      std::lock_guard g(mu);
      if (!idle.empty()) {
        Handles h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return Handles{c.multi_init(), c.easy_init()};
  }

  void Give(const Api& c, Handles h) {
    c.easy_reset(h.easy);
    {
      std::lock_guard g(mu);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    Destroy(c, h);
  }

  static void Destroy(const Api& c, Handles h) {
    if (h.easy != nullptr) c.easy_cleanup(h.easy);
    if (h.multi != nullptr) c.multi_cleanup(h.multi);
  }

  ~Pool() {
    if (idle.empty()) return;
    // Not empty: a request ran, so the table loaded.
    auto c = curl::Load();
    for (auto& h : idle) Destroy(**c, h);
  }
};

// Nothing is loaded here: a command that makes a client but sends nothing
// never loads libcurl.
Client::Client(ClientOptions options)
    : options_(std::move(options)), pool_(std::make_shared<Pool>()) {}
Client::~Client() = default;
Client::Client(const Client&) = default;
Client& Client::operator=(const Client&) = default;

namespace {

struct Hop {
  std::string method;
  std::string url;
  Headers headers;
  std::string body;
};

struct Outcome {
  Response resp;
  std::string redirect_url;
};

// What a request asks of each of its hops.
struct Attempt {
  const Api& c;
  const ClientOptions& opt;
  const ClientRequest& req;
  // The request's time-out as a moment; nullopt = none.
  std::optional<SteadyTime> deadline;
  Duration timeout;  // as the time-out message names it
  std::string op;    // "Get", "Post", … for the messages
};

// Where the transfer reports to, and how it reaches the server.
// Every value passed has the type its option names (long, pointer, OffT,
// WriteFn): the variadic call reads exactly that.
void ConfigureTransfer(const Api& c, curl::Easy* e, const ClientOptions& opt, const Hop& hop,
                       Exchange& x, char* errbuf, const std::string& no_proxy) {
  const curl::WriteFn on_header = &OnHeader;
  const curl::WriteFn on_body = &OnBody;
  c.easy_setopt(e, Option::kUrl, hop.url.c_str());
  c.easy_setopt(e, Option::kNoSignal, 1L);
  c.easy_setopt(e, Option::kErrorBuffer, errbuf);
  c.easy_setopt(e, Option::kFollowLocation, 0L);
  c.easy_setopt(e, Option::kProtocolsStr, "http,https");
  c.easy_setopt(e, Option::kSuppressConnectHeaders, 1L);
  c.easy_setopt(e, Option::kHeaderFunction, on_header);
  c.easy_setopt(e, Option::kHeaderData, static_cast<void*>(&x));
  c.easy_setopt(e, Option::kWriteFunction, on_body);
  c.easy_setopt(e, Option::kWriteData, static_cast<void*>(&x));
  if (!opt.unix_socket.empty()) {
    c.easy_setopt(e, Option::kUnixSocketPath, opt.unix_socket.c_str());
    c.easy_setopt(e, Option::kProxy, "");
  } else if (auto parts = ParseUrl(c, hop.url); parts && IsLoopbackHost(parts->host)) {
    // Decided here, by the test configuration uses, rather than by
    // libcurl's no-proxy list, which misses loopback written as a mapped
    // IPv6 address ([::ffff:127.0.0.1]) and so would hand this machine's
    // traffic, credentials included, to the proxy.
    c.easy_setopt(e, Option::kProxy, "");
  } else {
    c.easy_setopt(e, Option::kNoProxy, no_proxy.c_str());
  }
  if (opt.connect_timeout.count() > 0) {
    c.easy_setopt(e, Option::kConnectTimeoutMs, std::max(1L, Millis(opt.connect_timeout)));
  }
  if (opt.low_speed_bytes > 0 && opt.low_speed_time.count() > 0) {
    long secs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(opt.low_speed_time).count());
    c.easy_setopt(e, Option::kLowSpeedLimit, opt.low_speed_bytes);
    c.easy_setopt(e, Option::kLowSpeedTime, std::max(1L, secs));
  }
}

// The method and the body it sends. libcurl holds on to hop.body.
void ConfigureMethod(const Api& c, curl::Easy* e, const Hop& hop) {
  if (hop.method == "GET") {
    c.easy_setopt(e, Option::kHttpGet, 1L);
    return;
  }
  if (hop.method == "HEAD") {
    c.easy_setopt(e, Option::kNoBody, 1L);
    return;
  }
  if (hop.method != "POST") c.easy_setopt(e, Option::kCustomRequest, hop.method.c_str());
  bool sends_body =
      !hop.body.empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
  if (sends_body) {
    c.easy_setopt(e, Option::kPostFieldSizeLarge, static_cast<curl::OffT>(hop.body.size()));
    c.easy_setopt(e, Option::kPostFields, hop.body.data());
  }
}

// The request's header lines for libcurl, which must outlive the transfer.
class HeaderList {
 public:
  HeaderList(const Api& c, const Headers& headers) : c_(c) {
    bool has_expect = false;
    for (const auto& [k, v] : headers.All()) {
      has_expect = has_expect || EqualFoldAscii(k, "Expect");
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      list_ = c_.slist_append(list_, line.c_str());
    }
    // No 100-continue round trip for larger bodies.
    if (!has_expect) list_ = c_.slist_append(list_, "Expect:");
  }
  ~HeaderList() { c_.slist_free_all(list_); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  curl::Slist* get() const { return list_; }

 private:
  const Api& c_;
  curl::Slist* list_ = nullptr;
};

// Why the transfer loop stopped before libcurl finished; kNone when it
// finished (well or not: its own result says which).
enum class Stop { kNone, kCanceled, kTimeout, kHeaderTimeout, kError };

struct Driven {
  Stop stop = Stop::kNone;
  std::string multi_error;  // for kError
};

// Runs the transfer until libcurl is done with it, the context ends or a
// time-out runs out, sleeping in curl_multi_poll between steps (the
// context's cancel wakes it).
Driven Drive(Handles h, const Context& ctx, const Attempt& a, const Exchange& x) {
  const Api& c = a.c;
  curl::Multi* multi = h.multi;
  auto wake = ctx.OnCancel([&c, multi] { c.multi_wakeup(multi); });
  const SteadyTime started = Now();
  const std::optional<SteadyTime> ctx_deadline = ctx.Deadline();
  for (;;) {
    int running = 0;
    MCode mc = c.multi_perform(multi, &running);
    if (mc != MCode::kOk) return {Stop::kError, c.multi_strerror(mc)};
    if (running == 0) return {};
    if (ctx.Done()) return {Stop::kCanceled};
    SteadyTime now = Now();
    if (a.deadline && now >= *a.deadline) return {Stop::kTimeout};
    std::optional<SteadyTime> wake_at = a.deadline;
    if (ctx_deadline && (!wake_at || *ctx_deadline < *wake_at)) wake_at = ctx_deadline;
    if (a.opt.response_header_timeout.count() > 0 && !x.headers_done) {
      // The header time-out counts from the moment the request was sent,
      // which libcurl reports once it has happened; until then look again
      // soon.
      curl::OffT sent_us = 0;
      c.easy_getinfo(h.easy, Info::kPretransferTimeT, &sent_us);
      SteadyTime limit = now + std::chrono::milliseconds(50);
      if (sent_us > 0) {
        limit = started + std::chrono::microseconds(sent_us) +
                std::chrono::duration_cast<SteadyTime::duration>(a.opt.response_header_timeout);
        if (now >= limit) return {Stop::kHeaderTimeout};
      }
      if (!wake_at || limit < *wake_at) wake_at = limit;
    }
    int wait_ms = 1000;
    if (wake_at) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*wake_at - now).count() + 1;
      wait_ms = static_cast<int>(std::clamp<int64_t>(left, 0, 1000));
    }
    c.multi_poll(multi, nullptr, 0, wait_ms, nullptr);
  }
}

// libcurl's own result of a transfer that ran to its end.
Code TransferResult(const Api& c, Handles h) {
  Code code = Code::kOk;
  int left = 0;
  while (curl::Msg* m = c.multi_info_read(h.multi, &left)) {
    if (m->msg == curl::MsgKind::kDone && m->easy_handle == h.easy) code = m->data.result;
  }
  return code;
}

// Where the answer came from and where it points on, of a transfer that
// succeeded.
Outcome Locations(const Api& c, curl::Easy* e) {
  Outcome out;
  char* effective = nullptr;
  if (c.easy_getinfo(e, Info::kEffectiveUrl, &effective) == Code::kOk && effective) {
    out.resp.url = effective;
  }
  char* redirect = nullptr;
  if (c.easy_getinfo(e, Info::kRedirectUrl, &redirect) == Code::kOk && redirect) {
    out.redirect_url = redirect;
  }
  return out;
}

// Whether the transfer got as far as a connection: libcurl noted when it
// connected, or something of an answer came.
bool Connected(const Api& c, curl::Easy* e, const Exchange& x) {
  curl::OffT connect_us = 0;
  c.easy_getinfo(e, Info::kConnectTimeT, &connect_us);
  return connect_us > 0 || x.resp.status != 0;
}

// The host of the URL asked for, which the user can look up and correct.
std::string HostOf(const std::string& url) {
  auto u = ParseURL(url);
  return u ? u->host : "";
}

// A failure that reached no server in time, carrying its Reason.
Error Unreached(std::string text, std::string_view kind, const Hop& hop, std::vector<Error> causes) {
  return Error::WithPayload(std::move(text), Reason{std::string(kind), HostOf(hop.url)},
                            std::move(causes));
}

// The hop's answer, or the error that says why there is none, in the order
// a caller needs them: the loop's stop first, then a callback's own error,
// the cap, and libcurl's result (a cut made by truncation is no failure).
Result<Outcome> ToResult(const Context& ctx, const Attempt& a, const Hop& hop, const Driven& d,
                         Code code, bool connected, const char* errbuf, Exchange& x, Outcome out) {
  std::string prefix = fmt::format("{} {}", a.op, Quote(hop.url));
  switch (d.stop) {
    case Stop::kCanceled: {
      Status err = ctx.Err();
      // The caller's own deadline is a time-out for the user all the same.
      if (Is(err.error(), ErrDeadlineExceeded)) {
        return Fail(Unreached(fmt::format("{}: {}", prefix, err.error().Message()),
                              connected ? "timeout" : "no_connection", hop, {err.error()}));
      }
      return Fail(Wrap(err.error(), "{}", prefix));
    }
    case Stop::kTimeout: {
      std::vector<Error> causes{ErrTimeout, ErrDeadlineExceeded};
      if (!connected) causes.push_back(ErrNoConnection);
      return Fail(Unreached(
          fmt::format("{}: request timed out after {}", prefix, FormatDuration(a.timeout)),
          connected ? "timeout" : "no_connection", hop, std::move(causes)));
    }
    case Stop::kHeaderTimeout:
      return Fail(Unreached(fmt::format("{}: timeout awaiting response headers", prefix),
                            "timeout", hop, {ErrTimeout}));
    case Stop::kError:
      return Fail(Errorf("{}: {}", prefix, d.multi_error));
    case Stop::kNone:
      break;
  }
  if (x.callback_error) return Fail(*x.callback_error);
  if (x.too_large) {
    return Fail(Error::Wrapping(fmt::format("{}: response body too large (more than {} bytes)",
                                            prefix, x.max_bytes),
                                {ErrBodyTooLarge}));
  }
  if (code != Code::kOk && !(x.truncated && code == Code::kWriteError)) {
    std::string detail = errbuf[0] != '\0' ? errbuf : a.c.easy_strerror(code);
    std::string text = fmt::format("{}: {}", prefix, internal::TransportErrorText(detail));
    // Callers give advice of their own for a name that does not resolve and
    // for an address where nothing listens; both also made no connection.
    if (code == Code::kCouldntResolveHost)
      return Fail(Unreached(std::move(text), "cannot_resolve", hop, {ErrCannotResolve, ErrNoConnection}));
    if (code == Code::kCouldntConnect)
      return Fail(Unreached(std::move(text), "cannot_connect", hop, {ErrCannotConnect, ErrNoConnection}));
    const bool unreached = code == Code::kCouldntResolveProxy ||
                           (code == Code::kOperationTimedOut && !connected);
    if (unreached) return Fail(Unreached(std::move(text), "no_connection", hop, {ErrNoConnection}));
    return Fail(Error(std::move(text)));
  }
  out.resp.status = x.resp.status;
  out.resp.headers = std::move(x.resp.headers);
  out.resp.body = std::move(x.resp.body);
  if (out.resp.url.empty()) out.resp.url = hop.url;
  return out;
}

// One hop of a request: no redirect is followed here.
Result<Outcome> Perform(Handles h, const Context& ctx, const Attempt& a, const Hop& hop) {
  Exchange x;
  x.req = &a.req;
  x.follow = a.opt.follow_redirects;
  x.max_bytes = a.req.max_response_bytes.value_or(a.opt.max_response_bytes);
  x.truncate = a.req.truncate_response.value_or(a.opt.truncate_response);
  const Api& c = a.c;
  char errbuf[curl::kErrorSize] = {};
  const std::string no_proxy = NoProxyList();
  ConfigureTransfer(c, h.easy, a.opt, hop, x, errbuf, no_proxy);
  ConfigureMethod(c, h.easy, hop);
  HeaderList headers(c, hop.headers);
  c.easy_setopt(h.easy, Option::kHttpHeader, headers.get());

  c.multi_add_handle(h.multi, h.easy);
  Driven d = Drive(h, ctx, a, x);
  Code code = d.stop == Stop::kNone ? TransferResult(c, h) : Code::kOk;
  Outcome out;
  if (d.stop == Stop::kNone && code == Code::kOk) out = Locations(c, h.easy);
  const bool connected = Connected(c, h.easy, x);
  c.multi_remove_handle(h.multi, h.easy);
  return ToResult(ctx, a, hop, d, code, connected, errbuf, x, std::move(out));
}

// The first hop: the request with the client's headers under its own.
Hop FirstHop(const ClientOptions& opt, const ClientRequest& req) {
  Hop hop;
  hop.method = Upper(req.method);
  hop.url = req.url;
  hop.body = req.body;
  for (const auto& [k, v] : opt.headers.All()) {
    if (!req.headers.Has(k)) hop.headers.Add(k, v);
  }
  for (const auto& [k, v] : req.headers.All()) hop.headers.Add(k, v);
  return hop;
}

// Turns hop into the one a redirect answer (status, to next) asks for, or
// refuses it (internal::PlanRedirect holds the rules).
Status Redirect(const Attempt& a, const std::optional<UrlParts>& origin, int status,
                const std::string& next, Hop& hop) {
  auto plan = internal::PlanRedirect(origin, ParseUrl(a.c, hop.url), ParseUrl(a.c, next), status,
                                     hop.method);
  if (!plan) {
    return Fail(Errorf("{} {}: redirect to {} refused: {}", a.op, Quote(hop.url), Quote(next),
                       plan.error().Message()));
  }
  if (!plan->keep_credentials) {
    for (const char* name : {"Authorization", "Proxy-Authorization", "Cookie"}) {
      hop.headers.Del(name);
    }
    for (const auto& name : a.req.auth_headers) hop.headers.Del(name);
  }
  if (plan->as_get) {
    hop.method = "GET";
    hop.body.clear();
    hop.headers.Del("Content-Type");
    hop.headers.Del("Content-Length");
  }
  hop.url = next;
  return OK();
}

}  // namespace

std::optional<Reason> ReasonOf(const Error& err) {
  if (const Reason* r = err.As<Reason>()) return *r;
  return std::nullopt;
}

Result<Response> Client::Do(const Context& ctx, const ClientRequest& req) const {
  Result<const Api*> loaded = curl::Load();
  if (!loaded) return Fail(Wrap(loaded.error(), "{} {}", OpName(req.method), Quote(req.url)));
  const Api& c = **loaded;
  Attempt attempt{.c = c,
                  .opt = options_,
                  .req = req,
                  .deadline = std::nullopt,
                  .timeout = req.timeout.value_or(options_.timeout),
                  .op = OpName(req.method)};
  if (attempt.timeout.count() > 0) {
    attempt.deadline = Now() + std::chrono::duration_cast<SteadyTime::duration>(attempt.timeout);
  }
  const std::string& op = attempt.op;

  Hop hop = FirstHop(options_, req);
  std::optional<UrlParts> origin = ParseUrl(c, req.url);
  for (int hops = 0;; ++hops) {
    if (ctx.Done()) {
      Status err = ctx.Err();
      return Fail(Wrap(err.error(), "{} {}", op, Quote(hop.url)));
    }
    Handles h = pool_->Take(c);
    if (h.multi == nullptr || h.easy == nullptr) {
      Pool::Destroy(c, h);
      return Fail(Errorf("{} {}: cannot make a libcurl handle", op, Quote(hop.url)));
    }
    auto out = Perform(h, ctx, attempt, hop);
    pool_->Give(c, h);
    if (!out) return Fail(out.error());
    if (!options_.follow_redirects || !IsRedirect(out->resp.status) ||
        out->redirect_url.empty()) {
      return std::move(out->resp);
    }

    if (hops + 1 > options_.max_redirects) {
      return Fail(Errorf("{} {}: stopped after {} redirects", op, Quote(req.url),
                         options_.max_redirects));
    }
    QOR_RETURN_IF_ERROR(Redirect(attempt, origin, out->resp.status, out->redirect_url, hop));
  }
}

Result<Response> Client::Get(const Context& ctx, const std::string& url,
                             const Headers& headers) const {
  ClientRequest req;
  req.url = url;
  req.headers = headers;
  return Do(ctx, req);
}

Result<Response> Client::Post(const Context& ctx, const std::string& url, std::string body,
                              std::string_view content_type, const Headers& headers) const {
  ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = headers;
  if (!content_type.empty()) req.headers.Set("Content-Type", std::string(content_type));
  req.body = std::move(body);
  return Do(ctx, req);
}

}  // namespace qor::http
