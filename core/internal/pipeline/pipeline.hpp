// The single door through which observations enter the database.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json_fwd.hpp"
#include "internal/base/log.hpp"
#include "internal/base/time.hpp"
#include "internal/connector/connector.hpp"
#include "internal/model/model.hpp"

namespace qor::store {
class Store;
}
namespace qor::recording {
class Policy;
}
namespace qor::screenshots {
class Vault;
}

namespace qor::pipeline {

// What the pipeline needs of the AI provider manager.
class AI {
 public:
  virtual ~AI() = default;
  virtual bool Enabled() = 0;
};

struct Options {
  store::Store* Store = nullptr;  // required; owned by the caller
  std::shared_ptr<pipeline::AI> AI;
  std::string ShotsDir;
  std::string Host;
  std::function<std::vector<std::string>()> Sources;
  std::function<bool()> Dedup;
  std::shared_ptr<recording::Policy> Policy;
  log::Logger Log;
  int QueueSize = 0;
  Clock Now;
  std::shared_ptr<screenshots::Vault> Vault;
  std::function<bool()> Defer;
};

struct IngestResult {
  model::Observation Observation;
  std::optional<model::Classification> Classification;
  std::string ClassificationError;
  std::vector<std::string> Warnings;
  std::string Skipped;
};

OrderedJson ToJSON(const IngestResult& r);

// The verdict of de-duplicating one screenshot.
struct DedupVerdict {
  bool hashed = false;
  std::string key;
  uint64_t hash = 0;
  int64_t origin = 0;
  int distance = 0;
};

class Pipeline {
 public:
  explicit Pipeline(Options opt);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  qor::Result<pipeline::IngestResult> Ingest(const Context& ctx, model::Observation o);
  qor::Result<pipeline::IngestResult> EmitResult(const Context& ctx, model::Observation o);
  Status Emit(const Context& ctx, model::Observation o);
  // Stores and, when it qualifies, classifies at once (never queued).
  qor::Result<pipeline::IngestResult> EmitAndClassify(const Context& ctx, model::Observation o);
  // The Emit handed to every connector.
  connector::Emit EmitFunc();

  qor::Result<std::string> ReadScreenshot(const std::string& ref);

  // Copies the earlier observation's newest usable classification onto a
  // de-duplicated one (the first step of classifying it).
  std::optional<model::Classification> reuseClassification(const Context& ctx,
                                                           const model::Observation& o);

  // Observations waiting for classification, oldest first.
  std::optional<model::Observation> TakeJob();
  size_t QueuedJobs();

  const Options& Opts() const { return opt_; }

 private:
  struct CachedSchema;
  struct LastShot {
    int64_t id = 0;
    std::string ref;
    uint64_t hash = 0;
    Time ts;
  };
  struct Origin {
    int64_t id = 0;
    int distance = 0;
  };

  qor::Result<std::string> shotPath(const std::string& ref) const;
  bool shouldClassify(const model::Observation& o) const;
  std::string checkSchema(const Context& ctx, const std::string& source, const std::string& extra);
  DedupVerdict dedupScreenshot(model::Observation& o);
  void stored(const DedupVerdict& v, bool qualifies, const model::Observation& o);

  Options opt_;
  log::Logger log_;

  std::mutex jobs_mu_;
  std::deque<model::Observation> jobs_;

  std::mutex schemas_mu_;
  std::map<std::string, std::shared_ptr<CachedSchema>> schemas_;

  std::mutex dedup_mu_;
  std::map<std::string, LastShot> last_;
  std::map<int64_t, Origin> origin_;
};

// The path of an existing stored screenshot under dir.
qor::Result<std::string> ScreenshotPath(const std::string& dir, const std::string& ref);

// The schema problem text as the pipeline reports it: white space runs
// collapsed, cut to 400 characters.
std::string SchemaProblem(const std::string& source, const std::string& validator_text);

namespace internal {
// The path of ref inside dir (made absolute against the working directory);
// refuses references that leave it.
qor::Result<std::string> ShotPathIn(std::string dir, const std::string& ref);
// Whether an observation goes to classification: the AI is on, it has a
// screenshot and its source is one the options classify.
bool ShouldClassify(const Options& opt, const model::Observation& o);
}  // namespace internal

}  // namespace qor::pipeline
