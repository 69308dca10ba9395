// The provider backends behind the Manager and the exchanges they share.
// Internal to the ai package; its tests use it to drive a backend directly.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/ai/manager.hpp"
#include "internal/ai/openai/openai.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/log.hpp"
#include "internal/config/config.hpp"

namespace qor::engine {
struct Plan;
}  // namespace qor::engine

namespace qor::ai {

// One provider. Any number of threads may call one backend at once, also
// while it is being closed (their calls then fail with its error).
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Outcome<ai::Result> Classify(const Context& ctx, const ClassifyInput& in) = 0;
  virtual ::qor::Status Close() = 0;
  // "bundled" or "external".
  virtual std::string Provider() const = 0;
  virtual ai::Status Status(const Context& ctx) = 0;
};

// The ability to write a work-log line; found by dynamic_cast.
class Summarizer {
 public:
  virtual ~Summarizer() = default;
  virtual ::qor::Result<std::string> Summarize(const Context& ctx, const SummaryInput& in) = 0;
};

namespace internal {

// The steady clock, or a test's.
using SteadyClock = std::function<SteadyTime()>;

// The classification exchange: at most two attempts, the second after a
// corrective turn without the image. Provider is left empty.
Outcome<ai::Result> ClassifyWith(const Context& ctx, const openai::Client& client,
                                 const ClassifyInput& in);

// The work-log exchange and the cleaning of its answer.
::qor::Result<std::string> SummarizeWith(const Context& ctx, const openai::Client& client,
                                         const SummaryInput& in);
std::string CleanSummary(std::string_view answer, int limit);

// False when text does not read as a URL; else whether its host is a
// loopback host.
bool IsLoopbackURL(std::string_view text);

// The external backend for settings validated by config::Validate. clock
// times the reachability probe (empty = the steady clock).
std::shared_ptr<Backend> NewExternal(log::Logger log, const config::External& settings,
                                     SteadyClock clock = {});

// The built-in AI that plan sets up on hw, from the catalogue and the disk
// alone: no engine is started. The process and its log are left empty.
BundledInfo DescribeBundled(const engine::Installer& inst, const engine::Plan& plan,
                            const engine::Hardware& hw);

// The built-in backend; its plan is computed here, once.
std::shared_ptr<Backend> NewBundled(std::shared_ptr<engine::Installer> installer, log::Logger log,
                                    const config::Bundled& settings, const engine::Hardware& hw,
                                    const paths::Dirs& dirs);

// The window title drawn in the sample picture and sent with it.
std::string SampleTitle();
// The application sent with the sample picture.
inline constexpr std::string_view kSampleApp = "Code";

}  // namespace internal

}  // namespace qor::ai
