// Classification of stored screenshots: one observation (Classify), a
// capture that waits for its answer (EmitAndClassify) and the screenshots put
// off on battery (ClassifyBacklog).
#include <re2/re2.h>

#include <chrono>

#include "internal/ai/aicontext/aicontext.hpp"
#include "internal/ai/manager.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/ocr/ocr.hpp"
#include "internal/pipeline/pipeline.hpp"
#include "internal/store/store.hpp"

namespace qor::pipeline {

namespace {

constexpr int kBacklogBatch = 200;
constexpr size_t kMaxOCRError = 300;
constexpr size_t kMaxRaw = 2000;

std::string configuredModel(const config::Config& cfg) {
  return cfg.AI.Provider == "external" ? cfg.AI.External.Model : cfg.AI.Bundled.Model;
}

}  // namespace

bool internal::Silent(const Error& err) {
  return Is(err, ai::ErrOff) || Is(err, ai::ErrNotInstalled);
}

bool internal::SeenTask(const std::string& task, const std::string& title,
                        const std::string& screen_text, const std::vector<std::string>& lines) {
  RE2::Options opts;
  opts.set_log_errors(false);
  // The id stands alone: at the start or after a character that is neither
  // a letter nor a digit of any script, and at the end or before one.
  RE2 re("(?i)(^|[^\\pL\\pN])" + RE2::QuoteMeta(task) + "($|[^\\pL\\pN])", opts);
  if (!re.ok()) return false;
  if (RE2::PartialMatch(title, re) || RE2::PartialMatch(screen_text, re)) return true;
  for (const auto& l : lines) {
    if (RE2::PartialMatch(l, re)) return true;
  }
  return false;
}

std::pair<std::string, Json> Pipeline::screenText(const Context& ctx, const std::string& image,
                                                  const config::OCR& settings) {
  Json members = Json::object();
  if (!settings.Enabled || !opt_.OCR) return {"", members};
  auto start = std::chrono::steady_clock::now();
  auto text = opt_.OCR->Read(ctx, image, settings);
  if (!text) {
    const std::string& msg = text.error().Message();
    if (!ctx.Done()) {
      bool fresh = false;
      {
        std::lock_guard g(ocr_mu_);
        fresh = msg != ocr_warned_;
        ocr_warned_ = msg;
      }
      if (fresh)
        log_.Warn("OCR failed; screenshots are classified without the text",
                  {{"err", text.error()}});
    }
    members["ocr_error"] = CutChars(msg, kMaxOCRError);
    return {"", members};
  }
  {
    std::lock_guard g(ocr_mu_);
    ocr_warned_.clear();
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start);
  members["ocr_chars"] = CharCount(*text);
  members["ocr_ms"] = ms.count();
  return {std::move(*text), members};
}

Classified Pipeline::record(const Context& ctx, const Status& err,
                            const std::vector<std::string>& lines, Json members,
                            const model::Observation& o, const ai::Result& answer) {
  config::Config cfg = opt_.AI->Config();
  model::Classification c;
  c.ObservationID = o.ID;
  c.TS = opt_.Now();
  c.Provider = answer.Provider.empty() ? cfg.AI.Provider : answer.Provider;
  c.Model = answer.Model.empty() ? configuredModel(cfg) : answer.Model;
  if (err) {
    c.Category = answer.Category;
    c.Activity = answer.Activity;
    c.TaskID = answer.TaskID;
    c.Confidence = answer.Confidence;
  }
  if (!lines.empty()) members["context"] = lines;
  if (!err) {
    c.Error = err.error().Message();
    if (const auto* bad = As<ai::InvalidOutputError>(err.error()))
      members["raw"] = CutChars(bad->Raw, kMaxRaw);
  }
  if (!members.empty()) c.Extra = DumpJSON(members);
  if (auto st = opt_.Store->InsertClassification(ctx, c); !st) {
    return {std::nullopt, Fail(Wrap(st.error(), "store classification"))};
  }
  return {std::move(c), err};
}

Classified Pipeline::Classify(const Context& ctx, const model::Observation& o) {
  if (!opt_.AI) return {std::nullopt, Fail(ai::ErrOff)};
  if (auto copy = ReuseClassification(ctx, o)) return {std::move(copy), OK()};
  auto image = ReadScreenshot(o.ScreenshotRef);
  if (!image) return record(ctx, Fail(image.error()), {}, Json::object(), o, ai::Result{});
  config::Config cfg = opt_.AI->Config();
  auto lines = aicontext::Build(ctx, opt_.Store, cfg.AI.Context, o);
  if (!lines) {
    log_.Warn("context for the AI could not be read",
              {{"observation", o.ID}, {"err", lines.error()}});
    lines = std::vector<std::string>{};
  }
  auto [text, members] = screenText(ctx, *image, cfg.AI.OCR);
  ai::ClassifyInput in;
  in.Image = std::move(*image);
  in.App = o.App;
  in.Title = o.Title;
  in.Context = *lines;
  in.ScreenText = text;
  ai::Outcome<ai::Result> got = opt_.AI->Classify(ctx, in);
  if (!got.Err && internal::Silent(got.Err.error())) return {std::nullopt, got.Err};
  ai::Result& answer = got.Value;
  if (answer.TaskID && !answer.TaskID->empty() &&
      !internal::SeenTask(*answer.TaskID, o.Title, text, *lines)) {
    members["dropped_task_id"] = *answer.TaskID;
    answer.TaskID.reset();
  }
  return record(ctx, got.Err, *lines, std::move(members), o, answer);
}

qor::Result<pipeline::IngestResult> Pipeline::EmitAndClassify(const Context& ctx,
                                                              model::Observation o) {
  QOR_ASSIGN_OR_RETURN(pipeline::IngestResult res, Ingest(ctx, std::move(o)));
  if (!res.Skipped.empty() || !shouldClassify(res.Observation)) return res;
  // Under the caller's context and never put off: the caller asked for
  // this one and waits for it.
  Classified c = Classify(ctx, res.Observation);
  res.Classification = std::move(c.Classification);
  if (!c.Err) res.ClassificationError = c.Err.error().Message();
  return res;
}

Backlog Pipeline::ClassifyBacklog(const Context& ctx, Time from, Time to) {
  Backlog out;
  if (!opt_.AI || !opt_.AI->Enabled()) return out;
  Time cursor = from;
  for (;;) {
    auto batch = opt_.Store->UnclassifiedScreenshots(ctx, cursor, to, kBacklogBatch);
    if (!batch) {
      out.Err = Fail(batch.error());
      return out;
    }
    Time started = cursor;
    bool stored = false;
    for (const auto& o : *batch) {
      cursor = o.TS;
      if (!shouldClassify(o)) continue;
      if ((opt_.Defer && opt_.Defer()) || ctx.Done()) {
        out.Err = ctx.Err();
        return out;
      }
      Classified c = Classify(ctx, o);
      if (!c.Err) {
        if (internal::Silent(c.Err.error())) return out;  // the AI went away
        if (ctx.Done()) {
          out.Err = ctx.Err();
          return out;
        }
        log_.Warn("classification failed", {{"observation", o.ID}, {"err", c.Err.error()}});
      }
      if (c.Classification) stored = true;
      ++out.Tried;
    }
    if (batch->size() < static_cast<size_t>(kBacklogBatch)) return out;
    // A full batch goes on from its last time (inclusive: what was
    // classified meanwhile no longer qualifies), also when nothing in it
    // qualified, or later screenshots would stay unclassified for good.
    // When the cursor stands still, only a batch that stored something lets
    // the same moment give others; else the next query would repeat it.
    if (!(started < cursor) && !stored) return out;
  }
}

}  // namespace qor::pipeline
