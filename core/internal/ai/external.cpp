// The external backend: the user's own OpenAI-compatible server.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/ai/backend.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/http/addr.hpp"
#include "internal/http/url.hpp"

namespace qor::ai {

namespace {

using namespace std::chrono_literals;

constexpr Duration kProbeEvery = 10s;
constexpr Duration kProbeTimeout = 4s;

// The host and port of a URL, to name the server in a message; the text
// itself, as ShownURL shows it, when it does not read as a URL with a host.
std::string shownHost(const std::string& url) {
  auto u = http::ParseURL(url);
  return u && !u->host.empty() ? u->host : http::ShownURL(url);
}

class ExternalBackend final : public Backend, public Summarizer {
 public:
  ExternalBackend(log::Logger log, config::External cfg, internal::SteadyClock clock)
      : cfg_(std::move(cfg)), log_(std::move(log)), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
    std::string key = cfg_.APIKey;
    if (!cfg_.APIKeyEnv.empty()) {
      // Read once: a key changed in the environment later takes a new backend.
      if (const char* v = std::getenv(cfg_.APIKeyEnv.c_str()); v != nullptr && *v != '\0') key = v;
    }
    // The placeholder left by a keychain that could not be read is no key:
    // sending it would hand the server a fixed word as a bearer token.
    if (key == config::kKeychainPlaceholder) {
      key.clear();
      key_unread_ = true;
    }
    client_.BaseURL = cfg_.BaseURL;
    client_.APIKey = std::move(key);
    client_.Model = cfg_.Model;
    client_.Structured = cfg_.Structured;
    for (const auto& [name, value] : cfg_.ExtraBody.Get().items()) {
      client_.ExtraBody[name] = DumpJSON(value);
    }
    // Nanoseconds hold about 292 years: a larger setting would wrap into a
    // short or negative time-out, so it is held at a century.
    constexpr int64_t kMaxTimeoutSecs = int64_t{100} * 366 * 86400;
    Duration timeout =
        cfg_.TimeoutSecs > 0
            ? Duration(std::chrono::seconds(std::min(cfg_.TimeoutSecs, kMaxTimeoutSecs)))
            : Duration(120s);
    client_.HTTP = http::Client(http::ClientOptions{.timeout = timeout});
  }

  Outcome<ai::Result> Classify(const Context& ctx, const ClassifyInput& in) override {
    auto out = internal::ClassifyWith(ctx, client_, in);
    out.Value.Provider = "external";
    if (out.Value.Model.empty()) out.Value.Model = cfg_.Model;
    if (!out.ok() && unreachable(out.Err.error())) {
      out.Err = Fail(WrapText(out.Err.error(), out.Err.error().Message() + "; " + whereToLook()));
    }
    return out;
  }

  ::qor::Result<std::string> Summarize(const Context& ctx, const SummaryInput& in) override {
    return internal::SummarizeWith(ctx, client_, in);
  }

  ::qor::Status Close() override { return OK(); }
  std::string Provider() const override { return "external"; }

  ai::Status Status(const Context& ctx) override {
    ai::Status st{.Provider = "external", .Model = cfg_.Model};
    std::optional<Error> err;
    {
      // Held across the probe, so concurrent callers wait for it instead of
      // sending their own.
      std::lock_guard lock(mu_);
      SteadyTime now = clock_();
      if (!checked_at_ || now - *checked_at_ > kProbeEvery) {
        auto [probe_ctx, cancel] = WithTimeout(ctx, kProbeTimeout);
        auto models = client_.Models(probe_ctx);
        cancel();
        check_err_ = models ? std::nullopt : std::optional<Error>(models.error());
        checked_at_ = clock_();
      }
      err = check_err_;
    }
    std::string host = shownHost(cfg_.BaseURL);
    if (key_unread_) {
      st.State = "error";
      st.Message = "the API key could not be read from the keychain";
      if (err) st.Message += fmt::format("; cannot reach {}: {}", host, err->Message());
    } else if (err) {
      st.State = "error";
      st.Message = fmt::format("cannot reach {}: {}", host, err->Message());
      st.Reason = http::ReasonOf(*err);
      if (unreachable(*err)) st.Message += "; " + whereToLook();
    } else {
      st.State = "ready";
      st.Message = "connected to " + host;
      if (!internal::IsLoopbackURL(cfg_.BaseURL))
        st.Message += " \u2014 screenshots are sent to this server";
    }
    return st;
  }

 private:
  // Nothing answered at the configured address, or its name does not resolve.
  static bool unreachable(const Error& err) {
    return Is(err, http::ErrCannotConnect) || Is(err, http::ErrCannotResolve);
  }
  // The address may hold the key (user information, a query): this text
  // is stored with every failed classification, so it shows neither.
  std::string whereToLook() const {
    return fmt::format("is the server running? Its address is ai.external.base_url = {}",
                       Quote(http::ShownURL(cfg_.BaseURL)));
  }

  const config::External cfg_;
  openai::Client client_;
  const log::Logger log_;
  internal::SteadyClock clock_;
  bool key_unread_ = false;  // set once, in the constructor

  std::mutex mu_;
  // Guarded by mu_:
  std::optional<SteadyTime> checked_at_;  // none: no probe yet
  std::optional<Error> check_err_;
};

}  // namespace

namespace internal {

bool IsLoopbackURL(std::string_view text) {
  auto u = http::ParseURL(text);
  if (!u || u->host.empty()) return false;
  return config::IsLoopbackHost(u->Hostname());
}

std::shared_ptr<Backend> NewExternal(log::Logger log, const config::External& settings,
                                     SteadyClock clock) {
  return std::make_shared<ExternalBackend>(std::move(log), settings, std::move(clock));
}

}  // namespace internal

}  // namespace qor::ai
