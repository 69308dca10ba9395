// The single door through which observations enter the database.
#pragma once

#include <cstdint>
#include <condition_variable>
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
#include "internal/base/sync.hpp"
#include "internal/base/time.hpp"
#include "internal/config/config.hpp"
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
namespace qor::ocr {
class Reader;
}
namespace qor::ai {
struct ClassifyInput;
struct Result;
template <class T>
struct Outcome;
}  // namespace qor::ai

namespace qor::pipeline {

// What the pipeline needs of the AI provider manager. Called from the
// worker, capture and backlog threads at once.
class AI {
 public:
  virtual ~AI() = default;
  // True while a provider is active.
  virtual bool Enabled() = 0;
  // A copy of the configuration last applied; read at every classification.
  virtual config::Config Config() = 0;
  // The model's answer for one screenshot. The error is ai::ErrOff or
  // ai::ErrNotInstalled when there is no AI to ask, an ai::InvalidOutputError
  // for an unusable answer, or what the request failed with.
  virtual ai::Outcome<ai::Result> Classify(const Context& ctx, const ai::ClassifyInput& in) = 0;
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
  // Text recognition for the prompt, owned by the caller and outliving
  // Close; none: screenshots are classified without their text.
  ocr::Reader* OCR = nullptr;
  // How long one queued classification may take; zero: 360 s.
  Duration JobLimit{0};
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

// What one classification gave: the stored classification (absent when
// nothing was stored) and the classification's own error (OK on success).
// A failed classification that was recorded has both.
struct Classified {
  std::optional<model::Classification> Classification;
  Status Err;
};

// What a backlog run gave: how many observations it tried (failures
// included) and why it stopped early, if it did.
struct Backlog {
  int Tried = 0;
  Status Err;
};

// Thread safety: every public operation may be called from any thread. The
// worker thread (Start, Close) classifies queued observations one at a time;
// EmitAndClassify and ClassifyBacklog classify on their callers' threads.
class Pipeline {
 public:
  explicit Pipeline(Options opt);
  // Closes the worker.
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  qor::Result<pipeline::IngestResult> Ingest(const Context& ctx, model::Observation o);
  qor::Result<pipeline::IngestResult> EmitResult(const Context& ctx, model::Observation o);
  Status Emit(const Context& ctx, model::Observation o);
  // Stores and, when it qualifies, classifies at once under ctx (never
  // queued, never put off); a failed classification is reported inside the
  // result, not as the error.
  qor::Result<pipeline::IngestResult> EmitAndClassify(const Context& ctx, model::Observation o);

  // Starts the classification worker once; it runs until ctx ends or Close.
  void Start(const Context& ctx);
  // Stops the worker after its current job and waits for it; queued
  // observations stay unclassified.
  void Close();

  // Classifies one stored observation and records the outcome. ErrOff and
  // ErrNotInstalled (no AI to ask) record nothing.
  Classified Classify(const Context& ctx, const model::Observation& o);
  // Classifies the stored, still unclassified screenshots in [from, to),
  // oldest first, 200 per query; stops early (without error) when the AI
  // goes away or classification is put off again.
  Backlog ClassifyBacklog(const Context& ctx, Time from, Time to);
  // The Emit handed to every connector.
  connector::Emit EmitFunc();

  qor::Result<std::string> ReadScreenshot(const std::string& ref);

  // Copies the earlier observation's newest usable classification onto a
  // de-duplicated one (the first step of classifying it).
  std::optional<model::Classification> ReuseClassification(const Context& ctx,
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
  void work(const Context& ctx);
  // The recognised text of a screenshot and the extra members telling how
  // recognition went.
  std::pair<std::string, Json> screenText(const Context& ctx, const std::string& image,
                                          const config::OCR& settings);
  Classified record(const Context& ctx, const Status& err, const std::vector<std::string>& lines,
                    Json members, const model::Observation& o, const ai::Result& answer);

  Options opt_;
  log::Logger log_;

  std::mutex jobs_mu_;
  std::condition_variable jobs_cv_;  // signalled when a job is queued
  std::deque<model::Observation> jobs_;  // guarded by jobs_mu_

  std::mutex mu_;
  CancelFunc cancel_;  // guarded by mu_: stops the running worker; empty while none runs
  WaitGroup wg_;       // the running worker

  std::mutex ocr_mu_;
  std::string ocr_warned_;  // guarded by ocr_mu_: the last OCR error logged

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
// Whether err means that there is no AI to ask (ErrOff, ErrNotInstalled).
bool Silent(const Error& err);
// Whether task stands as a whole word (not inside a longer id, not glued to
// a letter or digit of any script), case-insensitively, in the title, the
// screen text or one of the context lines.
bool SeenTask(const std::string& task, const std::string& title, const std::string& screen_text,
              const std::vector<std::string>& lines);
}  // namespace internal

}  // namespace qor::pipeline
