#include "internal/http/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "internal/base/text.hpp"
#include "internal/base/time.hpp"

namespace qor::http {

namespace {

// Loopback hosts never go through a proxy: libcurl would otherwise send
// them to http_proxy like any other host.
constexpr std::string_view kLoopbackNoProxy = "127.0.0.0/8,localhost,::1";
constexpr size_t kMaxIdleHandles = 4;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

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

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<UrlParts> ParseUrl(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    UrlParts p;
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
      p.scheme = AsciiLower(part);
      curl_free(part);
    }
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      p.host = AsciiLower(part);
      curl_free(part);
    }
    if (curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      p.port = part;
      curl_free(part);
    }
    out = std::move(p);
  }
  curl_url_cleanup(u);
  return out;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One multi handle with its easy handle; the multi handle keeps the
// connection cache, so reusing the pair reuses connections.
struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

// State of one exchange, seen by libcurl's callbacks.
struct Exchange {
  const ClientRequest* req = nullptr;
  const ClientOptions* opt = nullptr;
  bool follow = false;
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
  size_t cap = x->opt->max_response_bytes;
  bool over = false;
  if (cap > 0 && x->received + len > cap) {
    over = true;
    if (!x->opt->truncate_response) {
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

struct Client::Pool {
  std::mutex mu;
  std::vector<Handles> idle;

  Handles Take() {
    {
      std::lock_guard g(mu);
      if (!idle.empty()) {
        Handles h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return Handles{curl_multi_init(), curl_easy_init()};
  }

  void Give(Handles h) {
    curl_easy_reset(h.easy);
    {
      std::lock_guard g(mu);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    Destroy(h);
  }

  static void Destroy(Handles h) {
    if (h.easy != nullptr) curl_easy_cleanup(h.easy);
    if (h.multi != nullptr) curl_multi_cleanup(h.multi);
  }

  ~Pool() {
    for (auto& h : idle) Destroy(h);
  }
};

Client::Client(ClientOptions options)
    : options_(std::move(options)), pool_(std::make_shared<Pool>()) {
  GlobalInit();
}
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

// One request without redirects.
Result<Outcome> Perform(Handles h, const Context& ctx, const ClientOptions& opt,
                        const ClientRequest& req, const Hop& hop, bool follow,
                        std::optional<SteadyTime> deadline, Duration timeout,
                        const std::string& op) {
  CURL* e = h.easy;
  Exchange x;
  x.req = &req;
  x.opt = &opt;
  x.follow = follow;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  std::string no_proxy = NoProxyList();
  if (!opt.unix_socket.empty()) {
    curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, opt.unix_socket.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  } else {
    curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
  }
  if (opt.connect_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, Millis(opt.connect_timeout)));
  }

  if (hop.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (hop.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    bool sends_body = !hop.body.empty() || hop.method == "POST" || hop.method == "PUT" ||
                      hop.method == "PATCH";
    if (sends_body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, hop.body.data());
    }
  }

  curl_slist* list = nullptr;
  bool has_expect = false;
  for (const auto& [k, v] : hop.headers.All()) {
    has_expect = has_expect || EqualFoldAscii(k, "Expect");
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    list = curl_slist_append(list, line.c_str());
  }
  // No 100-continue round trip for larger bodies.
  if (!has_expect) list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

  curl_multi_add_handle(h.multi, e);
  CURLM* multi = h.multi;
  auto wake = ctx.OnCancel([multi] { curl_multi_wakeup(multi); });

  enum class Stop { kNone, kCanceled, kTimeout, kHeaderTimeout, kError };
  Stop stop = Stop::kNone;
  std::string multi_error;
  SteadyTime started = Now();
  std::optional<SteadyTime> ctx_deadline = ctx.Deadline();
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      stop = Stop::kError;
      multi_error = curl_multi_strerror(mc);
      break;
    }
    if (running == 0) break;
    if (ctx.Done()) {
      stop = Stop::kCanceled;
      break;
    }
    SteadyTime now = Now();
    if (deadline && now >= *deadline) {
      stop = Stop::kTimeout;
      break;
    }
    std::optional<SteadyTime> wake_at = deadline;
    if (ctx_deadline && (!wake_at || *ctx_deadline < *wake_at)) wake_at = ctx_deadline;
    if (opt.response_header_timeout.count() > 0 && !x.headers_done) {
      curl_off_t sent_us = 0;
      curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &sent_us);
      if (sent_us > 0) {
        SteadyTime limit = started + std::chrono::microseconds(sent_us) +
                           std::chrono::duration_cast<SteadyTime::duration>(opt.response_header_timeout);
        if (now >= limit) {
          stop = Stop::kHeaderTimeout;
          break;
        }
        if (!wake_at || limit < *wake_at) wake_at = limit;
      } else {
        auto soon = now + std::chrono::milliseconds(50);
        if (!wake_at || soon < *wake_at) wake_at = soon;
      }
    }
    int wait_ms = 1000;
    if (wake_at) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*wake_at - now).count() + 1;
      wait_ms = static_cast<int>(std::clamp<int64_t>(left, 0, 1000));
    }
    curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
  }
  wake.Reset();

  CURLcode code = CURLE_OK;
  if (stop == Stop::kNone) {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == e) code = m->data.result;
    }
  }
  Outcome out;
  if (stop == Stop::kNone && code == CURLE_OK) {
    char* effective = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
      out.resp.url = effective;
    }
    char* redirect = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) {
      out.redirect_url = redirect;
    }
  }
  curl_multi_remove_handle(multi, e);
  curl_slist_free_all(list);

  std::string prefix = fmt::format("{} {}", op, Quote(hop.url));
  switch (stop) {
    case Stop::kCanceled: {
      Status err = ctx.Err();
      return Fail(Wrap(err.error(), "{}", prefix));
    }
    case Stop::kTimeout:
      return Fail(Error::Wrapping(
          fmt::format("{}: request timed out after {}", prefix, FormatDuration(timeout)),
          {ErrTimeout, ErrDeadlineExceeded}));
    case Stop::kHeaderTimeout:
      return Fail(Error::Wrapping(fmt::format("{}: timeout awaiting response headers", prefix),
                                  {ErrTimeout}));
    case Stop::kError:
      return Fail(Errorf("{}: {}", prefix, multi_error));
    case Stop::kNone:
      break;
  }
  if (x.callback_error) return Fail(*x.callback_error);
  if (x.too_large) {
    return Fail(Error::Wrapping(fmt::format("{}: response body too large (more than {} bytes)",
                                            prefix, opt.max_response_bytes),
                                {ErrBodyTooLarge}));
  }
  if (code != CURLE_OK && !(x.truncated && code == CURLE_WRITE_ERROR)) {
    std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
    return Fail(Errorf("{}: {}", prefix, detail));
  }
  out.resp.status = x.resp.status;
  out.resp.headers = std::move(x.resp.headers);
  out.resp.body = std::move(x.resp.body);
  if (out.resp.url.empty()) out.resp.url = hop.url;
  return out;
}

}  // namespace

Result<Response> Client::Do(const Context& ctx, const ClientRequest& req) const {
  std::string op = OpName(req.method);
  Duration timeout = req.timeout.value_or(options_.timeout);
  std::optional<SteadyTime> deadline;
  if (timeout.count() > 0) {
    deadline = Now() + std::chrono::duration_cast<SteadyTime::duration>(timeout);
  }

  Hop hop;
  hop.method = Upper(req.method);
  hop.url = req.url;
  hop.body = req.body;
  for (const auto& [k, v] : options_.headers.All()) {
    if (!req.headers.Has(k)) hop.headers.Add(k, v);
  }
  for (const auto& [k, v] : req.headers.All()) hop.headers.Add(k, v);

  std::optional<UrlParts> origin = ParseUrl(req.url);
  for (int hops = 0;; ++hops) {
    if (ctx.Done()) {
      Status err = ctx.Err();
      return Fail(Wrap(err.error(), "{} {}", op, Quote(hop.url)));
    }
    Handles h = pool_->Take();
    if (h.multi == nullptr || h.easy == nullptr) {
      Pool::Destroy(h);
      return Fail(Errorf("{} {}: cannot make a libcurl handle", op, Quote(hop.url)));
    }
    auto out = Perform(h, ctx, options_, req, hop, options_.follow_redirects, deadline, timeout, op);
    pool_->Give(h);
    if (!out) return Fail(out.error());
    if (!options_.follow_redirects || !IsRedirect(out->resp.status) ||
        out->redirect_url.empty()) {
      return std::move(out->resp);
    }

    // Following a redirect.
    std::string next = out->redirect_url;
    if (hops + 1 > options_.max_redirects) {
      return Fail(Errorf("{} {}: stopped after {} redirects", op, Quote(req.url),
                         options_.max_redirects));
    }
    auto from = ParseUrl(hop.url);
    auto to = ParseUrl(next);
    if (!to || (to->scheme != "http" && to->scheme != "https")) {
      return Fail(Errorf("{} {}: redirect to {} refused: only http and https are followed", op,
                         Quote(hop.url), Quote(next)));
    }
    if (from && from->scheme == "https" && to->scheme == "http") {
      return Fail(Errorf("{} {}: redirect to {} refused: it leaves https", op, Quote(hop.url),
                         Quote(next)));
    }
    // Credentials stay with the host they were meant for.
    if (!origin || origin->host != to->host || origin->port != to->port) {
      for (const char* name : {"Authorization", "Proxy-Authorization", "Cookie"}) {
        hop.headers.Del(name);
      }
      for (const auto& name : req.auth_headers) hop.headers.Del(name);
    }
    int status = out->resp.status;
    if ((status == 303 && hop.method != "HEAD") ||
        ((status == 301 || status == 302) && hop.method == "POST")) {
      hop.method = "GET";
      hop.body.clear();
      hop.headers.Del("Content-Type");
      hop.headers.Del("Content-Length");
    }
    hop.url = next;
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
