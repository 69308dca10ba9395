#include <algorithm>

#include <fmt/format.h>

#include "internal/base/text.hpp"
#include "internal/connectors/webapi/webapi.hpp"

namespace qor::webapi {

std::string StatusError::Error() const {
  std::string out = fmt::format("{} {}: HTTP {}", Method, Path, Status);
  if (Status == 401) out += " (the token is wrong or expired)";
  if (Status == 403) out += " (the token lacks a permission, or a rate limit was hit)";
  if (!Body.empty()) out += ": " + Body;
  return out;
}

bool IsStatus(const qor::Error& err, std::initializer_list<int> codes) {
  const StatusError* se = As<StatusError>(err);
  if (se == nullptr) return false;
  for (int c : codes) {
    if (se->Status == c) return true;
  }
  return false;
}

namespace internal {

std::string MaskSecrets(std::string text, std::vector<std::string> secrets) {
  // Longer first: a secret inside another (the token inside "email:token")
  // must not leave the rest of the longer one behind.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& s : secrets) {
    if (!s.empty() && text.find(s) != std::string::npos) text = ReplaceAll(text, s, "…");
  }
  return text;
}

}  // namespace internal

namespace {

// What an error built from req's answer must not show: the account's
// secret, and the credentials of the Authorization header the auth
// function set ("Basic <base64 of email:token>"), which hold it encoded.
std::vector<std::string> Secrets(const http::ClientRequest& req, const std::string& secret) {
  std::vector<std::string> out{secret};
  const std::string auth = req.headers.Get("Authorization");
  std::string_view credentials = TrimSpace(auth);
  if (size_t sp = credentials.find(' '); sp != std::string_view::npos) {
    credentials = TrimSpace(credentials.substr(sp + 1));
  }
  out.emplace_back(credentials);
  return out;
}

}  // namespace

Result<Client> Client::New(std::string_view base_url, std::optional<http::Client> http,
                           AuthFunc auth, std::string secret) {
  QOR_ASSIGN_OR_RETURN(URL base, ParseBaseURL(base_url));
  if (!http) http = http::Client(http::ClientOptions{.timeout = kClientTimeout});
  return Client(std::move(base), std::move(*http), std::move(auth), std::move(secret));
}

Result<http::Headers> Client::Get(const Context& ctx, std::string_view path, const Values& query,
                                  const Decoder& into, const AnswerShape* shape) const {
  return Do(ctx, "GET", path, query, nullptr, into, shape);
}

Result<http::Headers> Client::Post(const Context& ctx, std::string_view path, const Json& body,
                                   const Decoder& into) const {
  return Do(ctx, "POST", path, {}, &body, into, nullptr);
}

Result<http::Headers> Client::Do(const Context& ctx, std::string_view method,
                                 std::string_view path, const Values& query, const Json* body,
                                 const Decoder& into, const AnswerShape* shape) const {
  std::string ref_path;
  QOR_ASSIGN_OR_RETURN(std::string url, internal::RequestURL(base_, path, query, &ref_path));
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = std::move(url);
  // Invalid UTF-8 in a text is written as U+FFFD, so encoding cannot fail.
  if (body != nullptr) req.body = DumpJSON(*body);
  req.headers.Set("Accept", "application/json");
  req.headers.Set("User-Agent", std::string(kUserAgent));
  if (body != nullptr) req.headers.Set("Content-Type", "application/json");
  if (auth_) auth_(req);
  // One byte beyond the limit tells an answer that is too large from one
  // that just fits.
  req.max_response_bytes = kMaxAnswerBytes + 1;
  req.truncate_response = true;

  QOR_ASSIGN_OR_RETURN(http::Response res, http_.Do(ctx, req));
  if (res.status < 200 || res.status > 299) {
    // Masked before the cut, so no part of a secret is left at its end.
    std::string body = internal::MaskSecrets(ToValidUTF8(res.body), Secrets(req, secret_));
    StatusError se{.Method = req.method,
                   .Path = "/" + ref_path,
                   .Status = res.status,
                   .Body = Truncate(TrimSpace(body), kMaxErrorBodyBytes)};
    std::string text = se.Error();
    return Fail(qor::Error::WithPayload(std::move(text), std::move(se)));
  }
  auto too_large = [&](std::string what) {
    return Fail(Error::Wrapping(fmt::format("{} /{}: the answer {}", req.method, ref_path, what),
                                {ErrAnswerTooLarge}));
  };
  if (res.body.size() > kMaxAnswerBytes) {
    return too_large(fmt::format("is larger than {} bytes", kMaxAnswerBytes));
  }
  if (into) {
    const bool lean = shape != nullptr && shape->Keep;
    const size_t max_values = shape != nullptr ? shape->MaxValues : kMaxAnswerValues;
    if (!lean && JSONHasMoreValuesThan(res.body, max_values)) {
      return too_large(fmt::format("holds more than {} JSON values", max_values));
    }
    // One ill-formed byte or cut surrogate in a name or a title must not
    // fail every pass (the decoder refuses it, and its error would carry
    // the raw byte into the log): such text is read as U+FFFD.
    auto parsed = lean ? ParseOutsideJSON(std::move(res.body), shape->Keep, max_values)
                       : ParseOutsideJSON(std::move(res.body));
    if (!parsed && Is(parsed.error(), ErrJSONTooManyValues)) {
      return too_large(fmt::format("holds more than {} JSON values", max_values));
    }
    if (!parsed) return Fail(Wrap(parsed.error(), "{} /{}", req.method, ref_path));
    if (auto st = into(*parsed); !st) return Fail(Wrap(st.error(), "{} /{}", req.method, ref_path));
  }
  return std::move(res.headers);
}

}  // namespace qor::webapi
