#include "internal/pipeline/pipeline.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <set>

#include <fmt/format.h>
// GCC 12 at -O2 and above takes the std::string::replace in valijson's JSON
// pointer reader for an overlapping copy (a known false -Wrestrict). The
// code is the library's, so only its headers are exempt; ours is not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validator.hpp>
#pragma GCC diagnostic pop

#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/recording/recording.hpp"
#include "internal/screenshots/phash.hpp"
#include "internal/screenshots/vault.hpp"
#include "internal/store/store.hpp"

namespace qor::pipeline {

namespace {

constexpr auto kSchemaTTL = std::chrono::seconds(30);
constexpr auto kDedupWindow = std::chrono::minutes(30);
constexpr size_t kMemoryLimit = 512;
constexpr int kMaxDistance = 3;

}  // namespace

struct Pipeline::CachedSchema {
  std::shared_ptr<valijson::Schema> sch;  // null: none, or it did not compile
  Time at;
};

OrderedJson ToJSON(const IngestResult& r) {
  OrderedJson j = OrderedJson::object();
  // A capture skipped before any window was looked at has no observation at
  // all; its answer is the reason alone.
  if (!(r.Observation.ID == 0 && r.Observation.Source.empty())) j["observation"] = model::ToJSON(r.Observation);
  if (r.Classification) j["classification"] = model::ToJSON(*r.Classification);
  if (!r.ClassificationError.empty()) j["classification_error"] = r.ClassificationError;
  if (!r.Warnings.empty()) j["warnings"] = r.Warnings;
  if (!r.Skipped.empty()) j["skipped"] = r.Skipped;
  return j;
}

Pipeline::Pipeline(Options opt) : opt_(std::move(opt)) {
  if (opt_.QueueSize <= 0) opt_.QueueSize = 64;
  if (!opt_.Now) opt_.Now = [] { return Time::Now(); };
  if (!opt_.Sources) opt_.Sources = [] { return std::vector<std::string>{"window"}; };
  log_ = opt_.Log;
}

Pipeline::~Pipeline() { Close(); }

qor::Result<pipeline::IngestResult> Pipeline::Ingest(const Context& ctx, model::Observation o) {
  // One reading of the clock: an item given no time is stamped "now", and must
  // count as now for the pause below however long the stamping took.
  const Time now = opt_.Now();
  if (auto st = o.Normalize(now, opt_.Host); !st) return Fail(connector::Refusal(st.error()));
  pipeline::IngestResult res;
  // A pause keeps the live window record from being taken. An importer's
  // items happened when they happened: a pause refuses them only when their
  // own time falls inside it (the stored pauses below, or from now on while
  // the setting says paused), else enabling an importer while paused would
  // drop its history of any age for good.
  std::string reason;
  if (o.Source == "window") {
    reason = recording::Apply(opt_.Policy.get(), o);
  } else if (opt_.Policy) {
    if (!o.TS.Before(now.TruncateMilli()) && opt_.Policy->Paused()) {
      reason = "paused";
    } else {
      opt_.Policy->Mask(o);
    }
  }
  if (!reason.empty()) {
    res.Observation = std::move(o);
    res.Skipped = reason;
    return res;
  }
  std::string problem = checkSchema(ctx, o.Source, o.Extra);
  DedupVerdict verdict = dedupScreenshot(o);
  // The stored pauses are checked in the insert's own transaction, which
  // concurrent requests share (group commit).
  auto inserted = opt_.Store->InsertObservationUnlessPaused(ctx, o);
  if (!inserted) return Fail(Wrap(inserted.error(), "store observation"));
  if (!*inserted) {
    res.Observation = std::move(o);
    res.Skipped = "paused";
    return res;
  }
  if (!problem.empty()) {
    res.Warnings.push_back(problem);
    log_.Warn("extra does not match the source's schema", {{"source", o.Source}, {"problem", problem}});
  }
  stored(verdict, shouldClassify(o), o);
  res.Observation = std::move(o);
  return res;
}

qor::Result<pipeline::IngestResult> Pipeline::EmitResult(const Context& ctx, model::Observation o) {
  QOR_ASSIGN_OR_RETURN(pipeline::IngestResult res, Ingest(ctx, std::move(o)));
  if (res.Skipped.empty() && shouldClassify(res.Observation) && !(opt_.Defer && opt_.Defer())) {
    std::lock_guard g(jobs_mu_);
    if (jobs_.size() >= static_cast<size_t>(opt_.QueueSize)) {
      log_.Warn("classification queue is full: the observation stays unclassified",
                {{"observation", res.Observation.ID}});
    } else {
      jobs_.push_back(res.Observation);
      jobs_cv_.notify_one();
    }
  }
  return res;
}

Status Pipeline::Emit(const Context& ctx, model::Observation o) {
  QOR_RETURN_IF_ERROR(EmitResult(ctx, std::move(o)));
  return OK();
}

connector::Emit Pipeline::EmitFunc() {
  return [this](const Context& ctx, model::Observation o) { return Emit(ctx, std::move(o)); };
}

std::optional<model::Observation> Pipeline::TakeJob() {
  std::lock_guard g(jobs_mu_);
  if (jobs_.empty()) return std::nullopt;
  model::Observation o = std::move(jobs_.front());
  jobs_.pop_front();
  return o;
}

size_t Pipeline::QueuedJobs() {
  std::lock_guard g(jobs_mu_);
  return jobs_.size();
}

bool internal::ShouldClassify(const Options& opt, const model::Observation& o) {
  if (!opt.AI || !opt.AI->Enabled() || o.ScreenshotRef.empty()) return false;
  for (const auto& s : opt.Sources()) {
    if (s == o.Source) return true;
  }
  return false;
}

bool Pipeline::shouldClassify(const model::Observation& o) const { return internal::ShouldClassify(opt_, o); }

qor::Result<std::string> internal::ShotPathIn(std::string dir, const std::string& ref) {
  if (dir.empty() || dir[0] != '/') {
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return Fail(SysError("getwd", errno));
    dir = JoinPath(buf, dir);
  }
  dir = CleanPath(dir);
  std::string joined = CleanPath(dir + "/" + ref);
  std::string prefix = dir == "/" ? "/" : dir + "/";
  if (joined == dir || !StartsWith(joined, prefix)) {
    return Fail(fmt::format("screenshot reference {} points outside the screenshots directory", Quote(ref)));
  }
  return joined;
}

qor::Result<std::string> Pipeline::shotPath(const std::string& ref) const {
  return internal::ShotPathIn(opt_.ShotsDir, ref);
}

qor::Result<std::string> Pipeline::ReadScreenshot(const std::string& ref) {
  QOR_ASSIGN_OR_RETURN(std::string path, shotPath(ref));
  auto bytes = screenshots::ReadFile(opt_.Vault.get(), path);
  if (!bytes) return Fail(Wrap(bytes.error(), "read screenshot"));
  return std::move(*bytes);
}

qor::Result<std::string> ScreenshotPath(const std::string& dir, const std::string& ref) {
  QOR_ASSIGN_OR_RETURN(std::string path, internal::ShotPathIn(dir, ref));
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(SysError("stat", path, errno));
  return path;
}

std::string SchemaProblem(const std::string& source, const std::string& text) {
  return fmt::format("extra does not match the schema of source {}: {}", Quote(source),
                     CutChars(CollapseSpace(text), 400));
}

namespace {

// Keywords whose values are schemas (or maps or lists of schemas), so the
// walk below visits schema positions only and never a property that merely
// has a keyword's name.
const std::set<std::string>& SchemaValued() {
  static const std::set<std::string> k{"additionalProperties", "additionalItems", "contains",
                                       "propertyNames", "if", "then", "else", "not", "items"};
  return k;
}
const std::set<std::string>& SchemaMaps() {
  static const std::set<std::string> k{"properties", "definitions", "$defs", "dependencies"};
  return k;
}
const std::set<std::string>& SchemaLists() {
  static const std::set<std::string> k{"allOf", "anyOf", "oneOf", "items"};
  return k;
}

// Reference texts longer than this count as a schema that does not compile:
// the validator matches "$id" and "$ref" against a std::regex, which can
// exhaust the stack on long text.
constexpr size_t kMaxSchemaURI = 1024;

// Prepares a schema for the validator, keeping every check it can make
// safely:
// - "format" is not asserted, so it is dropped (the validator would assert
//   some formats, with std::regex);
// - "pattern" and "patternProperties" are dropped: the validator matches them
//   with std::regex, which can exhaust the stack on long outside text. Beside
//   "patternProperties" an "additionalProperties" is dropped too, as without
//   the patterns it would refuse the very properties they allowed;
// - the 2020-12 tuple form ("prefixItems", then "items" for the rest) is
//   written in draft 7's ("items" as a list, then "additionalItems").
// Returns false when the schema counts as none (too deep, an overlong
// reference).
bool PrepareSchema(Json& node, int depth) {
  if (depth > 64) return false;
  if (!node.is_object()) return true;
  for (const char* k : {"$id", "id", "$ref"}) {
    auto it = node.find(k);
    if (it != node.end() && it->is_string() && it->get_ref<const std::string&>().size() > kMaxSchemaURI) {
      return false;
    }
  }
  node.erase("format");
  node.erase("pattern");
  if (node.contains("patternProperties")) {
    node.erase("patternProperties");
    node.erase("additionalProperties");
  }
  if (auto prefix = node.find("prefixItems"); prefix != node.end() && prefix->is_array()) {
    Json tuple = std::move(*prefix);
    node.erase("prefixItems");
    if (auto rest = node.find("items"); rest != node.end()) {
      node["additionalItems"] = std::move(*rest);
    } else {
      node.erase("additionalItems");
    }
    node["items"] = std::move(tuple);
  }
  for (auto it = node.begin(); it != node.end(); ++it) {
    const std::string& key = it.key();
    Json& v = it.value();
    if (SchemaValued().contains(key) && v.is_object()) {
      if (!PrepareSchema(v, depth + 1)) return false;
    }
    if (SchemaLists().contains(key) && v.is_array()) {
      for (auto& item : v) {
        if (!PrepareSchema(item, depth + 1)) return false;
      }
    }
    if (SchemaMaps().contains(key) && v.is_object()) {
      for (auto m = v.begin(); m != v.end(); ++m) {
        if (!PrepareSchema(m.value(), depth + 1)) return false;
      }
    }
  }
  return true;
}

// The draft a schema names with "$schema" when the validator knows it (4 or
// 7); any other, or none, is checked as draft 7. Keywords that only later
// drafts have ("$defs" aside, which "$ref" reaches as a plain JSON pointer)
// are not checked.
valijson::SchemaParser::Version DraftOf(const Json& doc) {
  auto it = doc.find("$schema");
  if (it == doc.end() || !it->is_string()) return valijson::SchemaParser::kDraft7;
  const std::string& uri = it->get_ref<const std::string&>();
  if (uri.find("json-schema.org/draft-04/schema") != std::string::npos) return valijson::SchemaParser::kDraft4;
  return valijson::SchemaParser::kDraft7;
}

std::shared_ptr<valijson::Schema> Compile(const std::string& text) {
  auto doc = ParseJSON(text);
  if (!doc) return nullptr;
  if (!PrepareSchema(*doc, 0)) return nullptr;
  try {
    auto schema = std::make_shared<valijson::Schema>();
    valijson::SchemaParser parser(DraftOf(*doc));
    valijson::adapters::NlohmannJsonAdapter adapter(*doc);
    // No fetch function: a remote or file $ref fails the compilation
    // instead of being fetched or read.
    parser.populateSchema(adapter, *schema);
    return schema;
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

std::string Pipeline::checkSchema(const Context& ctx, const std::string& source, const std::string& extra) {
  std::shared_ptr<valijson::Schema> sch;
  {
    std::lock_guard g(schemas_mu_);
    Time now = opt_.Now();
    auto it = schemas_.find(source);
    if (it != schemas_.end() && now.Sub(it->second->at) < kSchemaTTL) {
      sch = it->second->sch;
    } else {
      auto src = opt_.Store->GetSource(ctx, source);
      if (src && !src->ExtraSchema.empty()) sch = Compile(src->ExtraSchema);
      auto entry = std::make_shared<CachedSchema>();
      entry->sch = sch;
      entry->at = now;
      // Bounded like every memory that only speeds things up: any valid
      // source id can arrive, so expired entries go once the map is full.
      if (schemas_.size() >= kMemoryLimit && !schemas_.contains(source)) {
        std::erase_if(schemas_, [&](const auto& kv) { return now.Sub(kv.second->at) >= kSchemaTTL; });
        if (schemas_.size() >= kMemoryLimit) schemas_.clear();
      }
      schemas_[source] = entry;
    }
  }
  if (!sch) return "";
  auto doc = ParseJSON(extra);
  if (!doc) return "";
  try {
    valijson::Validator validator;
    valijson::ValidationResults results;
    valijson::adapters::NlohmannJsonAdapter adapter(*doc);
    if (validator.validate(*sch, adapter, &results)) return "";
    std::vector<std::string> parts;
    valijson::ValidationResults::Error err;
    while (results.popError(err)) {
      std::string where;
      for (const auto& c : err.context) where += c;
      parts.push_back(where.empty() ? err.description : where + ": " + err.description);
    }
    return SchemaProblem(source, JoinStrings(parts, "; "));
  } catch (const std::exception& e) {
    return "";
  }
}

DedupVerdict Pipeline::dedupScreenshot(model::Observation& o) {
  DedupVerdict v;
  if (o.ScreenshotRef.empty() || !opt_.Dedup || !opt_.Dedup()) return v;
  auto bytes = ReadScreenshot(o.ScreenshotRef);
  if (!bytes) return v;
  auto hash = screenshots::PHash(*bytes);
  if (!hash) return v;
  v.hashed = true;
  v.key = o.Source + std::string(1, '\0') + o.App + std::string(1, '\0') + o.Title;
  v.hash = *hash;
  std::optional<LastShot> entry;
  {
    std::lock_guard g(dedup_mu_);
    auto it = last_.find(v.key);
    if (it != last_.end()) entry = it->second;
  }
  if (!entry || o.TS < entry->ts || o.TS.Sub(entry->ts) > kDedupWindow) return v;
  int distance = screenshots::Distance(entry->hash, v.hash);
  if (distance > kMaxDistance) return v;
  auto earlier = shotPath(entry->ref);
  auto fresh = shotPath(o.ScreenshotRef);
  // References are compared as the files they name: "d/./1.jpg" after
  // "d/1.jpg" is the kept file itself, and deleting it as the new one would
  // leave the earlier observation without its screenshot. A second name of
  // the same file (a link) is caught by its inode.
  if (!earlier || !fresh || *earlier == *fresh) return v;
  struct stat kept{}, other{};
  if (::stat(earlier->c_str(), &kept) != 0) return v;
  if (::stat(fresh->c_str(), &other) == 0 && other.st_dev == kept.st_dev && other.st_ino == kept.st_ino) {
    return v;
  }
  if (::unlink(fresh->c_str()) != 0) return v;
  o.ScreenshotRef = entry->ref;
  v.origin = entry->id;
  v.distance = distance;
  return v;
}

void Pipeline::stored(const DedupVerdict& v, bool qualifies, const model::Observation& o) {
  if (!v.hashed) return;
  std::lock_guard g(dedup_mu_);
  if (v.origin != 0) {
    if (qualifies) {
      if (origin_.size() >= kMemoryLimit) origin_.clear();
      origin_[o.ID] = Origin{v.origin, v.distance};
    }
    return;
  }
  if (last_.size() >= kMemoryLimit) {
    for (auto it = last_.begin(); it != last_.end();) {
      if (o.TS.Sub(it->second.ts) > kDedupWindow) {
        it = last_.erase(it);
      } else {
        ++it;
      }
    }
    if (last_.size() >= kMemoryLimit) last_.clear();
  }
  last_[v.key] = LastShot{o.ID, o.ScreenshotRef, v.hash, o.TS};
}

std::optional<model::Classification> Pipeline::ReuseClassification(const Context& ctx,
                                                                   const model::Observation& o) {
  Origin from;
  {
    std::lock_guard g(dedup_mu_);
    auto it = origin_.find(o.ID);
    if (it == origin_.end()) return std::nullopt;
    from = it->second;
    origin_.erase(it);
  }
  auto all = opt_.Store->ClassificationsFor(ctx, {from.id});
  if (!all) return std::nullopt;
  auto it = all->find(from.id);
  if (it == all->end()) return std::nullopt;
  const model::Classification* pick = nullptr;
  for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) {
    if (c->Usable()) {
      pick = &*c;
      break;
    }
  }
  if (!pick) return std::nullopt;
  model::Classification copy;
  copy.ObservationID = o.ID;
  copy.TS = opt_.Now();
  copy.Provider = pick->Provider;
  copy.Model = pick->Model;
  copy.Category = pick->Category;
  copy.Activity = pick->Activity;
  copy.TaskID = pick->TaskID;
  copy.Confidence = pick->Confidence;
  copy.Extra = fmt::format(R"({{"phash_distance":{},"same_screenshot_as":{}}})", from.distance, from.id);
  if (!opt_.Store->InsertClassification(ctx, copy)) return std::nullopt;
  return copy;
}

}  // namespace qor::pipeline
