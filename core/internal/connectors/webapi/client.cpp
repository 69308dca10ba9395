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

Result<Client> Client::New(std::string_view base_url, std::optional<http::Client> http,
                           AuthFunc auth) {
  QOR_ASSIGN_OR_RETURN(URL base, ParseBaseURL(base_url));
  if (!http) http = http::Client(http::ClientOptions{.timeout = kClientTimeout});
  return Client(std::move(base), std::move(*http), std::move(auth));
}

Result<http::Headers> Client::Get(const Context& ctx, std::string_view path, const Values& query,
                                  const Decoder& into) const {
  return Do(ctx, "GET", path, query, nullptr, into);
}

Result<http::Headers> Client::Post(const Context& ctx, std::string_view path, const Json& body,
                                   const Decoder& into) const {
  return Do(ctx, "POST", path, {}, &body, into);
}

Result<http::Headers> Client::Do(const Context& ctx, std::string_view method,
                                 std::string_view path, const Values& query, const Json* body,
                                 const Decoder& into) const {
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
    StatusError se{.Method = req.method,
                   .Path = "/" + ref_path,
                   .Status = res.status,
                   .Body = Truncate(TrimSpace(ToValidUTF8(res.body)), kMaxErrorBodyBytes)};
    std::string text = se.Error();
    return Fail(qor::Error::WithPayload(std::move(text), std::move(se)));
  }
  if (res.body.size() > kMaxAnswerBytes) {
    return Fail(Errorf("{} /{}: the answer is larger than {} bytes", req.method, ref_path,
                       kMaxAnswerBytes));
  }
  if (into) {
    // One ill-formed byte or cut surrogate in a name or a title must not
    // fail every pass (the decoder refuses it, and its error would carry
    // the raw byte into the log): such text is read as U+FFFD.
    auto parsed = ParseOutsideJSON(std::move(res.body));
    if (!parsed) return Fail(Wrap(parsed.error(), "{} /{}", req.method, ref_path));
    if (auto st = into(*parsed); !st) return Fail(Wrap(st.error(), "{} /{}", req.method, ref_path));
  }
  return std::move(res.headers);
}

}  // namespace qor::webapi
