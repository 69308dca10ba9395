/*
 * Describes the Jira service that the shared web connector runs: the e-mail and JQL option fields,
 * a check that refuses a JQL option with its own ordering clause, the Authorization header, and
 * the factory that makes one Reader per opened fetch. kService bundles these for webapi. Auth
 * chooses Basic with a base64 "email:token" pair when an e-mail is set, and Bearer otherwise. The
 * extra-member schema is built once into a function-local static.
 */
#include "internal/connectors/jira/jira.hpp"

#include <fmt/format.h>

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/connectors/webapi/schema.hpp"

namespace qor::jira {

namespace {

// Encodes three input bytes at a time. Missing bytes in the last group count as zero in the 24-bit
// v. With n real bytes, only n+1 of the four 6-bit indices carry data and the rest become '='. A
// 4-byte input gives four characters, then two characters and two '='.
std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    const size_t n = std::min<size_t>(3, in.size() - i);
    uint32_t v = 0;
    for (size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<uint8_t>(in[i + k]) : 0);
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

constexpr const char* kDescription =
    "The user's own actions in Jira: issues created, status transitions and other changes, "
    "comments and work logs (title starts with the issue key and summary; ts = when it "
    "happened). Read with the token in [connectors.jira.options].";

// The lambda runs once, on the first call, during kService's initialization; the returned
// reference stays valid for the program's life.
const std::string& ExtraSchema() {
  static const std::string schema = [] {
    constexpr auto prop = &webapi::SchemaProp;
    OrderedJson props = OrderedJson::object();
    // Matches the UIDs that Events builds: "jira:", the entry's kind, then Jira's id.
    props["uid"] = prop("string", "jira:<created|history|comment|worklog>:<id>");
    props["key"] = prop("string", "issue key, e.g. PROJ-123");
    props["summary"] = prop("string", "issue summary");
    props["project"] = prop("string", "project key");
    props["issue_type"] = prop("string", nullptr);
    props["status"] = prop("string", "the issue's status when it was read");
    props["from_status"] = prop("string", "transitions: the status before");
    props["to_status"] = prop("string", "transitions: the status after");
    OrderedJson fields = prop("array", "changes: the fields that were changed");
    fields["items"] = OrderedJson{{"type", "string"}};
    props["fields"] = std::move(fields);
    props["body"] = prop("string", "comment or work log text, truncated");
    props["time_spent_secs"] = prop("integer", "work logs: time logged");
    props["url"] = prop("string", "link to the issue");
    return webapi::ObjectSchema(props, webapi::Layout::kOneLine);
  }();
  return schema;
}

}  // namespace

namespace internal {

// Lowercases once, then tries every "order". The text after it must start with white space
// (trimming shortened it) and then "by". Example: "x ORDER\tBY y" has rest "\tby y" and trims to
// "by y", so it matches. "orderby" has nothing trimmed, so it fails.
bool HasOrderBy(std::string_view jql) {
  const std::string lower = AsciiLower(jql);
  for (size_t at = lower.find("order"); at != std::string::npos; at = lower.find("order", at + 1)) {
    std::string_view rest = std::string_view(lower).substr(at + 5);
    const std::string_view words = TrimSpace(rest);
    if (words.size() < rest.size() && StartsWith(words, "by")) return true;
  }
  return false;
}

webapi::AuthFunc Auth(const std::string& email, const std::string& token) {
  // Built once here and moved into the closure, so each request only sets the stored header text.
  std::string value = email.empty() ? "Bearer " + token : "Basic " + Base64(email + ":" + token);
  return [value = std::move(value)](http::ClientRequest& req) {
    req.headers.Set("Authorization", value);
  };
}

// The search orders by itself; a second ORDER BY breaks the query.
Status CheckJQL(Settings& s) {
  if (HasOrderBy(s.JQL)) return Fail("jql must not contain ORDER BY");
  return OK();
}

void AddFields(JsonFields& fields, Settings& s) {
  fields.Field("email", &s.Email).Field("jql", &s.JQL);
}

// Each call makes a fresh Reader, so the user it reads and its fallback switches last only as long
// as the returned fetch.
webapi::Fetch Open(const Settings& s, webapi::Client client, std::string root, Clock now) {
  return webapi::FetchOf(
      std::make_shared<Reader>(std::move(client), std::move(root), s.JQL, std::move(now)));
}

const webapi::Service<Settings> kService{
    .Frame = {.Source = {kSourceID, "Jira activity", kDescription, ExtraSchema()},
              .Overlap = kOverlap},
    .Fields = &AddFields,
    .Check = &CheckJQL,
    .Auth = [](const Settings& s, std::string token) { return Auth(s.Email, token); },
    .Open = &Open};

}  // namespace internal

}  // namespace qor::jira
