// Running the cases and adding their outcomes up into a Report.
#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/aieval/aieval.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"

namespace qor::aieval {

namespace {

// Written as the "got" side of a confusion when the classifier failed, so failures show up in the
// confusion list next to wrong answers.
constexpr const char* kNoAnswer = "(no answer)";

// A zero denominator gives 0 rather than NaN, so a report with no cases or no task cases shows
// rates of 0; e.g. share(1, 3) = 0.333….
double share(int a, int b) { return b == 0 ? 0 : static_cast<double>(a) / static_cast<double>(b); }

// Turns the (want, got) → count map into a list ordered by count, highest first.
std::vector<Confusion> SortedConfusions(
    const std::map<std::pair<std::string, std::string>, int>& counts) {
  std::vector<Confusion> out;
  out.reserve(counts.size());
  for (const auto& [pair, n] : counts) out.push_back({pair.first, pair.second, n});
  // The map already orders by want, then got, in byte order; a stable sort by
  // count keeps that order among equal counts.
  std::stable_sort(out.begin(), out.end(),
                   [](const Confusion& a, const Confusion& b) { return a.Count > b.Count; });
  return out;
}

}  // namespace

// Takes the latencies by value because it sorts them; an empty list leaves the report's mean and
// percentiles at their defaults.
void internal::SetLatencies(Report& r, std::vector<Duration> latencies) {
  if (latencies.empty()) return;
  const int64_t n = static_cast<int64_t>(latencies.size());
  Duration sum{};
  for (Duration d : latencies) sum += d;
  // Integer division truncates: 1, 2 and 4 ns sum to 7, giving a mean of 2.
  r.LatencyMean = Duration(sum.count() / n);
  std::sort(latencies.begin(), latencies.end());
  // The index (n*p - p)/100 is floor(p*(n-1)/100), always within 0..n-1 for n ≥ 1; for n = 20 it
  // is 9 for p50 and (1900-95)/100 = 18 for p95, and for n = 1 both are 0.
  r.LatencyP50 = latencies[static_cast<size_t>((n * 50 - 50) / 100)];
  r.LatencyP95 = latencies[static_cast<size_t>((n * 95 - 95) / 100)];
}

// AnswerRate and CategoryAccuracy divide by every counted case, TaskAccuracy only by the cases
// that want a task.
double Report::AnswerRate() const { return share(Answered, Cases); }
double Report::CategoryAccuracy() const { return share(CategoryCorrect, Cases); }
double Report::TaskAccuracy() const { return share(TaskCorrect, TaskCases); }

// Classifies the cases one at a time in order; on_result, if set, is called after each counted
// case with its 1-based position and its result.
Report Run(const Context& ctx, const ClassifyFunc& classify, const std::vector<Case>& cases,
           const ResultFunc& on_result) {
  Report rep;
  std::vector<Duration> latencies;
  std::map<std::pair<std::string, std::string>, int> confusions;
  for (const Case& c : cases) {
    // Checked before each call, so an ended context starts no further classification and cases not
    // reached are absent from the report.
    if (ctx.Done()) break;
    ai::ClassifyInput in;
    in.Image = c.Image;
    in.App = c.App;
    in.Title = c.Title;
    // The steady clock times only the classify call, so wall-clock changes cannot skew latencies.
    const auto start = std::chrono::steady_clock::now();
    ai::Outcome<ai::Result> out = classify(ctx, std::move(in));
    const Duration latency =
        std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);

    Result r{.Name = c.Name,
             .ObservationID = c.ObservationID,
             .WantCategory = c.Category,
             .WantTask = c.Task,
             .Latency = latency};
    // Taken from any outcome that names a provider, failed or not, so the last such outcome wins,
    // including an empty model.
    if (!out.Value.Provider.empty()) {
      rep.Provider = out.Value.Provider;
      rep.Model = out.Value.Model;
    }
    // A call cut short by the end of the run says nothing about the AI.
    if (!out.ok() && ctx.Done()) break;

    // A failed call leaves GotCategory empty and CategoryOK false, and its latency stays out of
    // the latency figures.
    if (!out.ok()) {
      r.Error = out.Err.error().Message();
      ++rep.Failed;
    } else {
      ++rep.Answered;
      latencies.push_back(latency);
      r.GotCategory = out.Value.Category;
      r.Activity = out.Value.Activity;
      r.Confidence = out.Value.Confidence;
      // An absent TaskID leaves GotTask empty, which misses any wanted task.
      if (out.Value.TaskID) r.GotTask = *out.Value.TaskID;
      // Category comparison is exact and case-sensitive, unlike the task comparison below.
      r.CategoryOK = r.GotCategory == r.WantCategory;
    }
    if (r.CategoryOK) {
      ++rep.CategoryCorrect;
    } else {
      // Wrong answers and failures both count as confusions; operator[] starts a new pair at 0.
      ++confusions[{r.WantCategory, out.ok() ? r.GotCategory : kNoAnswer}];
    }
    // Only cases that want a task enter TaskCases; a failed call counts as a task miss.
    if (!c.Task.empty()) {
      ++rep.TaskCases;
      // EqualFoldAscii lets "abc-1" match "ABC-1", as the test shows.
      r.TaskOK = out.ok() && EqualFoldAscii(r.GotTask, r.WantTask);
      if (r.TaskOK) ++rep.TaskCorrect;
    }
    // Counted after the result is filled, so the position passed to on_result equals the number of
    // results so far.
    ++rep.Cases;
    rep.Results.push_back(std::move(r));
    // The callback gets a reference into rep.Results; a later push_back may reallocate, so it must
    // not keep that reference.
    if (on_result) on_result(rep.Cases, rep.Results.back());
  }
  // Computed once after the loop, so the summaries also cover a run that stopped early.
  rep.Confusions = SortedConfusions(confusions);
  internal::SetLatencies(rep, std::move(latencies));
  return rep;
}

// Empty strings and a zero observation id are left out; image (the path, not the bytes) and
// category are always written.
OrderedJson ToJSON(const Case& c) {
  OrderedJson j = OrderedJson::object();
  if (!c.Name.empty()) j["name"] = c.Name;
  if (c.ObservationID != 0) j["observation_id"] = c.ObservationID;
  j["image"] = c.ImagePath;
  if (!c.App.empty()) j["app"] = c.App;
  if (!c.Title.empty()) j["title"] = c.Title;
  j["category"] = c.Category;
  if (!c.Task.empty()) j["task_id"] = c.Task;
  return j;
}

// Confidence, latency and both ok flags are always written; latency_ns holds the Duration's tick
// count.
OrderedJson ToJSON(const Result& r) {
  OrderedJson j = OrderedJson::object();
  j["name"] = r.Name;
  if (r.ObservationID != 0) j["observation_id"] = r.ObservationID;
  j["want_category"] = r.WantCategory;
  if (!r.GotCategory.empty()) j["got_category"] = r.GotCategory;
  if (!r.WantTask.empty()) j["want_task"] = r.WantTask;
  if (!r.GotTask.empty()) j["got_task"] = r.GotTask;
  if (!r.Activity.empty()) j["activity"] = r.Activity;
  j["confidence"] = r.Confidence;
  j["latency_ns"] = r.Latency.count();
  if (!r.Error.empty()) j["error"] = r.Error;
  j["category_ok"] = r.CategoryOK;
  j["task_ok"] = r.TaskOK;
  return j;
}

// Counts and latency figures are always written and model only when set; confusions and results
// are arrays even when empty, and the rates are left for readers to derive from the counts.
OrderedJson ToJSON(const Report& r) {
  OrderedJson j = OrderedJson::object();
  j["provider"] = r.Provider;
  if (!r.Model.empty()) j["model"] = r.Model;
  j["cases"] = r.Cases;
  j["answered"] = r.Answered;
  j["failed"] = r.Failed;
  j["category_correct"] = r.CategoryCorrect;
  j["task_cases"] = r.TaskCases;
  j["task_correct"] = r.TaskCorrect;
  j["latency_mean_ns"] = r.LatencyMean.count();
  j["latency_p50_ns"] = r.LatencyP50.count();
  j["latency_p95_ns"] = r.LatencyP95.count();
  OrderedJson conf = OrderedJson::array();
  for (const Confusion& c : r.Confusions)
    conf.push_back({{"want", c.Want}, {"got", c.Got}, {"count", c.Count}});
  j["confusions"] = std::move(conf);
  OrderedJson results = OrderedJson::array();
  for (const Result& res : r.Results) results.push_back(ToJSON(res));
  j["results"] = std::move(results);
  return j;
}

}  // namespace qor::aieval
