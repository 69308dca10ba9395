/*
 * Validates an account's url, token or token_env and backfill_days, and yields its token. Check
 * normalizes the read fields once; Secret and Ready read them afterwards.
 */
#include <cstdlib>

#include <fmt/format.h>

#include "internal/base/text.hpp"
#include "internal/config/config.hpp"
#include "internal/connectors/webapi/webapi.hpp"

namespace qor::webapi {

namespace {

// An environment-variable name: an ASCII letter or "_", then ASCII letters,
// digits or "_".
bool EnvName(std::string_view s) {
  // The empty string is no name.
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    // A digit is allowed after the first character only: "A1" passes and "1A" fails.
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace

void Account::AddFields(JsonFields& fields) {
  fields.Field("url", &URL)
      .Field("token", &Token)
      .Field("token_env", &TokenEnv)
      .Field("backfill_days", &BackfillDays);
}

Status Account::Check(std::string_view default_url) {
  // The default URL is used only when none is set, and any URL in use must parse as a base URL.
  URL = WithScheme(URL);
  if (URL.empty()) URL = std::string(default_url);
  if (!URL.empty()) QOR_RETURN_IF_ERROR(ParseBaseURL(URL));
  if (!Token.empty() && !TokenEnv.empty()) return Fail("set token or token_env, not both");
  if (!TokenEnv.empty() && !EnvName(TokenEnv)) {
    return Fail(Errorf("token_env {} is not an environment variable name", Quote(TokenEnv)));
  }
  if (BackfillDays < 0) return Fail("backfill_days must not be negative");
  // Zero, the unset value, means the default backfill.
  if (BackfillDays == 0) BackfillDays = kDefaultBackfillDays;
  return OK();
}

Result<std::string> Account::Secret() const {
  std::string candidate = Token;
  if (!TokenEnv.empty()) {
    const char* v = std::getenv(TokenEnv.c_str());
    // A variable set to the empty string fails just as an unset one does.
    if (v == nullptr || *v == '\0') {
      return Fail(Errorf("environment variable {} is empty or not set", TokenEnv));
    }
    candidate = v;
  }
  // Surrounding space is trimmed, so a blank token fails as no token.
  std::string token(TrimSpace(candidate));
  if (token.empty()) return Fail("no token: set token or token_env");
  if (token == config::kKeychainPlaceholder) {
    return Fail(
        "the token is kept in the OS keychain, which cannot be read now: unlock it or enter the "
        "token again");
  }
  return token;
}

Result<std::string> Account::Ready() const {
  if (URL.empty()) return Fail("url is required");
  return Secret();
}

}  // namespace qor::webapi
