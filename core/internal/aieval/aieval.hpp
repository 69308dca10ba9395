// Measures how well the configured AI classifies screenshots whose right
// answer is known: cases from a JSON-lines file or from the user's recorded
// screenshots that a rule gives a category, run one after another through a
// classify function and added up into a Report. Nothing is written to the
// database.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/ai/manager.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json_fwd.hpp"
#include "internal/base/time.hpp"

namespace qor::store {
class Store;
}
namespace qor::screenshots {
class Vault;
}
namespace qor::rules {
class Set;
}

namespace qor::aieval {

inline const Error ErrNoCases = Error::Sentinel(
    "no cases: no stored screenshot is matched by a rule with a category in rules.toml (add rules, "
    "or pass a cases file with --cases)");

// One case whose right answer is known.
struct Case {
  std::string Name;
  int64_t ObservationID = 0;
  std::string ImagePath;  // as loaded: the file read (file cases), the shots-relative reference
                          // (store cases)
  std::string App;
  std::string Title;
  std::string Category;  // the right category; any text
  std::string Task;      // the right task id; "" = none
  std::string Image;     // the screenshot's plain bytes; not serialised
};

// The outcome of one case.
struct Result {
  std::string Name;
  int64_t ObservationID = 0;
  std::string WantCategory;
  std::string GotCategory;
  std::string WantTask;
  std::string GotTask;
  std::string Activity;
  double Confidence = 0;  // 0 when the case failed
  Duration Latency{};
  std::string Error;  // text of a failed classification
  bool CategoryOK = false;
  bool TaskOK = false;
};

// A wrong-category pair; Got is "(no answer)" for a failed case.
struct Confusion {
  std::string Want;
  std::string Got;
  int Count = 0;
};

struct Report {
  std::string Provider;
  std::string Model;
  int Cases = 0;  // cases run to the end
  int Answered = 0;
  int Failed = 0;
  int CategoryCorrect = 0;
  int TaskCases = 0;
  int TaskCorrect = 0;
  Duration LatencyMean{};  // over the answered cases
  Duration LatencyP50{};
  Duration LatencyP95{};
  std::vector<Confusion> Confusions;  // by count high to low, then want, then got
  std::vector<Result> Results;        // in run order

  double AnswerRate() const;        // Answered / Cases
  double CategoryAccuracy() const;  // CategoryCorrect / Cases, failed cases included
  double TaskAccuracy() const;      // TaskCorrect / TaskCases
};

// The JSON forms; empty lists are written as [].
OrderedJson ToJSON(const Case& c);
OrderedJson ToJSON(const Result& r);
OrderedJson ToJSON(const Report& r);

// The cases of a JSON-lines file, images loaded. Errors of a line name the
// path as passed and the 1-based line number.
::qor::Result<std::vector<Case>> LoadFile(const std::string& path);

// Cases from recorded screenshots of source to which a rule of set gives a
// category, newest first, at most limit; since zero = no bound. The images
// are read through vault (sealed or plain) from shots_dir joined with the
// reference. ErrNoCases when none qualifies.
::qor::Result<std::vector<Case>> FromStore(const Context& ctx, store::Store& st,
                                           const std::string& shots_dir, screenshots::Vault* vault,
                                           const std::string& source, const rules::Set& set,
                                           int limit, Time since);

using ClassifyFunc = std::function<ai::Outcome<ai::Result>(const Context&, ai::ClassifyInput)>;
// Called with a case's 1-based position and its Result right after it is done.
using ResultFunc = std::function<void(int position, const Result& r)>;

// Runs the cases one after another until they are done or ctx ends; the
// report covers the cases finished by then. on_result may be empty.
Report Run(const Context& ctx, const ClassifyFunc& classify, const std::vector<Case>& cases,
           const ResultFunc& on_result = {});

namespace internal {
// Mean, p50 and p95 of the answered cases' latencies into r (all 0 for none).
void SetLatencies(Report& r, std::vector<Duration> latencies);
}  // namespace internal

}  // namespace qor::aieval
