/*
 * Turns the two TOML files carried in the program into a validated Catalog and answers lookups on
 * it. LoadCatalog finds models.toml and engines.toml among the embedded files and passes their
 * text to ParseCatalog. ParseCatalog decodes each file with toml++ into Model and Engine rows,
 * prefixes any decoding error with the file's name, and trims trailing slashes from the base URL.
 * It then runs validate, which checks models before engines and reports only the first problem.
 * The typed readers leave a field at its default when its key is absent, so a missing value shows
 * up as a validation error, not a decoding one. ResolveEngine, Recommend and Model read the
 * finished catalogue, and ToJSON writes entries back out under their TOML key names.
 */
#include "internal/ai/engine/catalog.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <sstream>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "internal/base/embed.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/model/model.hpp"

namespace qor::embed {
// Returns the embedded files that LoadCatalog searches by name for models.toml and engines.toml.
const std::vector<File>& engine_catalog();
}  // namespace qor::embed

namespace qor::engine {

namespace {

// These are the only variant names ValidateEngines accepts. They compare case-sensitively, so
// "CUDA" is refused. ResolveEngine's automatic order draws from these names but never picks rocm.
constexpr std::string_view kVariants[] = {"cpu", "vulkan", "metal", "cuda", "rocm"};

// True only when s has exactly len characters and each is a digit or a through f. Upper-case
// letters fail, so a 64-character all-'A' digest is rejected.
bool IsLowerHex(std::string_view s, size_t len) {
  return s.size() == len && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}
// A SHA-256 digest is 32 bytes, which is 64 hex characters. A git commit id is 20 bytes, which is
// 40 hex characters.
bool IsSHA256(std::string_view s) { return IsLowerHex(s, 64); }
bool IsRevision(std::string_view s) { return IsLowerHex(s, 40); }

// A name that stays inside the folder it is joined to. "." and ".." are
// refused too: they are their own base names but name no file of their own.
bool IsPlainName(std::string_view name) {
  // Empty is refused because joining it would name the folder itself. Both slash kinds are
  // checked, so a Windows-style path is refused on every system.
  return !name.empty() && name.find_first_of("/\\") == std::string_view::npos && name != "." &&
         name != "..";
}

// ---- decoding ---------------------------------------------------------------

// toml++'s own name of a value's type ("string", "integer", "floating-point", ...).
std::string TypeName(toml::node_type t) {
  std::ostringstream out;
  out << t;
  return out.str();
}

Error TypeError(const toml::node& n, std::string_view path, std::string_view want) {
  const auto& at = n.source().begin;
  return Errorf("line {}, column {}: {}: want {}, got {}", at.line, at.column, path, want,
                TypeName(n.type()));
}

// Reads key of t into out when present; a value of another type is an error.
// A missing key leaves out as it is.
Status Take(const toml::table& t, std::string_view key, std::string_view path, std::string& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return OK();
  // as_string below cannot return null, because is_string has already been checked.
  if (!n->is_string()) return Fail(TypeError(*n, path, "a string"));
  out = n->as_string()->get();
  return OK();
}
Status Take(const toml::table& t, std::string_view key, std::string_view path, int64_t& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return OK();
  // A float such as 1.5, or a quoted "10", fails here instead of being converted, so sizes must be
  // written as bare integers.
  if (!n->is_integer()) return Fail(TypeError(*n, path, "an integer"));
  out = n->as_integer()->get();
  return OK();
}
Status Take(const toml::table& t, std::string_view key, std::string_view path, bool& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return OK();
  // Only the literals true and false pass; a string such as "yes" is a type error.
  if (!n->is_boolean()) return Fail(TypeError(*n, path, "a boolean"));
  out = n->as_boolean()->get();
  return OK();
}

// The tables of an array of tables under key, in file order; none when absent.
Result<std::vector<const toml::table*>> Tables(const toml::table& t, std::string_view key,
                                               std::string_view path) {
  std::vector<const toml::table*> out;
  const toml::node* n = t.get(key);
  // An absent key gives an empty list. A file with no [[model]] therefore decodes fine and is
  // refused only later, by ValidateModels.
  if (n == nullptr) return out;
  const toml::array* arr = n->as_array();
  // A single [table] or a scalar under key is an error, not a one-element list.
  if (arr == nullptr) return Fail(TypeError(*n, path, "an array of tables"));
  for (const toml::node& e : *arr) {
    const toml::table* row = e.as_table();
    // An array of scalars, such as extra = [1], fails on its first element, and the error reports
    // that element's position.
    if (row == nullptr) return Fail(TypeError(e, path, "a table"));
    out.push_back(row);
  }
  return out;
}

Result<toml::table> ParseTOML(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return Fail(fmt::format("line {}, column {}: {}", at.line, at.column, e.description()));
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

Result<File> DecodeFile(const toml::table& t, std::string_view key, std::string_view path) {
  File f;
  const toml::node* n = t.get(key);
  // An absent gguf or mmproj key yields a File with an empty name and zero size. validateFile then
  // refuses it as a bad file name.
  if (n == nullptr) return f;
  const toml::table* ft = n->as_table();
  if (ft == nullptr) return Fail(TypeError(*n, path, "a table"));
  // The path is extended for each field, so an error names its field, for example model.gguf.size.
  std::string p(path);
  QOR_RETURN_IF_ERROR(Take(*ft, "name", p + ".name", f.Name));
  QOR_RETURN_IF_ERROR(Take(*ft, "size", p + ".size", f.Size));
  QOR_RETURN_IF_ERROR(Take(*ft, "sha256", p + ".sha256", f.SHA256));
  return f;
}

Result<std::vector<Model>> DecodeModels(std::string_view text) {
  QOR_ASSIGN_OR_RETURN(toml::table root, ParseTOML(text));
  QOR_ASSIGN_OR_RETURN(auto rows, Tables(root, "model", "model"));
  std::vector<Model> models;
  // Rows keep file order, and that order is the ranking Recommend walks. Keys not read here are
  // ignored.
  for (const toml::table* t : rows) {
    Model m;
    QOR_RETURN_IF_ERROR(Take(*t, "id", "model.id", m.ID));
    QOR_RETURN_IF_ERROR(Take(*t, "title", "model.title", m.Title));
    QOR_RETURN_IF_ERROR(Take(*t, "license", "model.license", m.License));
    QOR_RETURN_IF_ERROR(Take(*t, "repo", "model.repo", m.Repo));
    QOR_RETURN_IF_ERROR(Take(*t, "revision", "model.revision", m.Revision));
    QOR_RETURN_IF_ERROR(Take(*t, "min_ram_gb", "model.min_ram_gb", m.MinRAMGB));
    QOR_RETURN_IF_ERROR(
        Take(*t, "needs_accelerator", "model.needs_accelerator", m.NeedsAccelerator));
    QOR_ASSIGN_OR_RETURN(m.GGUF, DecodeFile(*t, "gguf", "model.gguf"));
    QOR_ASSIGN_OR_RETURN(m.MMProj, DecodeFile(*t, "mmproj", "model.mmproj"));
    models.push_back(std::move(m));
  }
  return models;
}

// Holds the decoded engines.toml until ParseCatalog moves its parts into a Catalog.
struct EnginesFile {
  std::string Tag;
  std::string BaseURL;
  std::vector<Engine> Engines;
};

Result<EnginesFile> DecodeEngines(std::string_view text) {
  QOR_ASSIGN_OR_RETURN(toml::table root, ParseTOML(text));
  EnginesFile f;
  QOR_RETURN_IF_ERROR(Take(root, "tag", "tag", f.Tag));
  QOR_RETURN_IF_ERROR(Take(root, "base_url", "base_url", f.BaseURL));
  QOR_ASSIGN_OR_RETURN(auto rows, Tables(root, "engine", "engine"));
  for (const toml::table* t : rows) {
    Engine e;
    QOR_RETURN_IF_ERROR(Take(*t, "os", "engine.os", e.OS));
    QOR_RETURN_IF_ERROR(Take(*t, "arch", "engine.arch", e.Arch));
    QOR_RETURN_IF_ERROR(Take(*t, "variant", "engine.variant", e.Variant));
    QOR_RETURN_IF_ERROR(Take(*t, "asset", "engine.asset", e.Asset));
    QOR_RETURN_IF_ERROR(Take(*t, "size", "engine.size", e.Size));
    QOR_RETURN_IF_ERROR(Take(*t, "sha256", "engine.sha256", e.SHA256));
    // Each engine's extras keep file order, so Assets lists them in the order they were written.
    QOR_ASSIGN_OR_RETURN(auto extras, Tables(*t, "extra", "engine.extra"));
    for (const toml::table* x : extras) {
      EngineAsset a;
      QOR_RETURN_IF_ERROR(Take(*x, "asset", "engine.extra.asset", a.Asset));
      QOR_RETURN_IF_ERROR(Take(*x, "size", "engine.extra.size", a.Size));
      QOR_RETURN_IF_ERROR(Take(*x, "sha256", "engine.extra.sha256", a.SHA256));
      e.Extra.push_back(std::move(a));
    }
    f.Engines.push_back(std::move(e));
  }
  return f;
}

// ---- validation ---------------------------------------------------------------

Status validateFile(const File& f) {
  // Checks run name, then size, then digest, and the first failure is returned. Later messages use
  // f.Name as their prefix, which is known to be a plain name by then.
  if (!IsPlainName(f.Name)) return Fail(fmt::format("bad file name {}", Quote(f.Name)));
  if (f.Size <= 0) return Fail(fmt::format("{}: size must be positive", f.Name));
  if (!IsSHA256(f.SHA256))
    return Fail(fmt::format("{}: sha256 must be 64 lowercase hex characters", f.Name));
  return OK();
}

// An entry with its field names, the way the error about it shows it:
// {OS:linux Arch:amd64 Variant: Asset:x.tar.gz Size:1 SHA256:… Extra:[]}.
std::string DescribeEntry(const Engine& e) {
  std::vector<std::string> extras;
  for (const auto& x : e.Extra) {
    // The doubled braces print literal { and }; fmt would read single braces as replacement
    // fields.
    extras.push_back(fmt::format("{{Asset:{} Size:{} SHA256:{}}}", x.Asset, x.Size, x.SHA256));
  }
  return fmt::format("{{OS:{} Arch:{} Variant:{} Asset:{} Size:{} SHA256:{} Extra:[{}]}}", e.OS,
                     e.Arch, e.Variant, e.Asset, e.Size, e.SHA256, JoinStrings(extras, " "));
}

// For each model the order is: id, duplicate id, repo, revision, min_ram_gb, gguf, mmproj, then
// whether the two file names differ. Each check returns at once, so reordering the checks changes
// which error is reported.
Status ValidateModels(const std::vector<Model>& models) {
  if (models.empty()) return Fail("models.toml: no models");
  std::set<std::string> seen;
  for (const Model& m : models) {
    if (!model::ValidIdent(m.ID))
      return Fail(fmt::format("models.toml: bad model id {}", Quote(m.ID)));
    if (seen.contains(m.ID))
      return Fail(fmt::format("models.toml: duplicate model id {}", Quote(m.ID)));
    // Only emptiness and spaces are checked here, not the owner/name shape.
    if (m.Repo.empty() || m.Repo.find(' ') != std::string::npos) {
      return Fail(fmt::format("models.toml: {}: bad repo {}", m.ID, Quote(m.Repo)));
    }
    if (!IsRevision(m.Revision)) {
      return Fail(fmt::format("models.toml: {}: revision must be a 40-char commit hash, got {}",
                              m.ID, Quote(m.Revision)));
    }
    if (m.MinRAMGB < 0) return Fail(fmt::format("models.toml: {}: negative min_ram_gb", m.ID));
    // The id is recorded only after its own checks pass. Any failure returns first, so no later
    // model is ever compared against a rejected one.
    seen.insert(m.ID);
    // gguf is checked before mmproj. Wrap puts the model id in front, giving for example
    // "models.toml: m1: w.gguf: size must be positive".
    for (const File* f : {&m.GGUF, &m.MMProj}) {
      if (auto st = validateFile(*f); !st) return Fail(Wrap(st.error(), "models.toml: {}", m.ID));
    }
    // Both names have already passed validateFile, so this comparison is between two plain names.
    if (m.GGUF.Name == m.MMProj.Name) {
      return Fail(fmt::format("models.toml: {}: gguf and mmproj must be different files", m.ID));
    }
  }
  return OK();
}

// For each entry the order is: required fields, duplicate os/arch/variant, known variant, then for
// each archive its asset, size plus digest, and plain name. The main archive comes first in
// Assets, so its problems are reported before any extra's.
Status ValidateEngines(const std::vector<Engine>& engines) {
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (const Engine& e : engines) {
    // Size and digest are not checked here; the per-archive loop below checks them.
    if (e.OS.empty() || e.Arch.empty() || e.Variant.empty() || e.Asset.empty()) {
      return Fail("engines.toml: incomplete engine entry " + DescribeEntry(e));
    }
    // Uniqueness is on the triple because ResolveEngine returns the first entry that matches it,
    // so a second entry with the same triple could never be chosen.
    auto triple = std::make_tuple(e.OS, e.Arch, e.Variant);
    if (seen.contains(triple)) {
      return Fail(fmt::format("engines.toml: duplicate engine {}/{}/{}", e.OS, e.Arch, e.Variant));
    }
    if (std::find(std::begin(kVariants), std::end(kVariants), e.Variant) == std::end(kVariants)) {
      return Fail(fmt::format("engines.toml: {}: unknown variant {}", e.Asset, Quote(e.Variant)));
    }
    for (const EngineAsset& a : e.Assets()) {
      if (a.Asset.empty())
        return Fail(fmt::format("engines.toml: {}: an extra archive has no asset", e.Asset));
      // Size and digest share one message, which names the failing archive's own asset rather than
      // the build's.
      if (a.Size <= 0 || !IsSHA256(a.SHA256)) {
        return Fail(
            fmt::format("engines.toml: {}: size and a lowercase sha256 are required", a.Asset));
      }
      if (!IsPlainName(a.Asset)) {
        return Fail(fmt::format("engines.toml: {}: asset must be a plain file name", a.Asset));
      }
    }
    seen.insert(std::move(triple));
  }
  return OK();
}

}  // namespace

// ---- Engine and Model ----------------------------------------------------------

std::vector<EngineAsset> Engine::Assets() const {
  // Copies the main archive's fields into an EngineAsset at the front, so callers can treat the
  // main archive and the extras alike.
  std::vector<EngineAsset> out{{Asset, Size, SHA256}};
  out.insert(out.end(), Extra.begin(), Extra.end());
  return out;
}

// For example, a main archive of 100 bytes with one extra of 5 gives 105.
int64_t Engine::TotalSize() const {
  int64_t total = 0;
  for (const auto& a : Assets()) total += a.Size;
  return total;
}

int64_t Model::TotalSize() const { return GGUF.Size + MMProj.Size; }

// ---- Catalog -------------------------------------------------------------------

Status Catalog::validate() const {
  // Models are checked first, then the engine header, then the entries. An empty base_url here may
  // come from one made only of slashes, because ParseCatalog trims them before calling. An engines
  // file with no entries passes.
  QOR_RETURN_IF_ERROR(ValidateModels(Models));
  if (EngineTag.empty() || EngineBaseURL.empty())
    return Fail("engines.toml: tag and base_url are required");
  return ValidateEngines(Engines);
}

Result<engine::Engine> Catalog::ResolveEngine(std::string_view variant, const Hardware& hw) const {
  std::vector<std::string_view> tries;
  // A named variant is tried alone, with no fallback. Names compare exactly, so "Vulkan" matches
  // nothing, and "cpu" on darwin/amd64 fails.
  if (!variant.empty() && variant != "auto") {
    tries = {variant};
  } else if (hw.OS == "darwin") {
    tries = {"metal"};
  } else if (hw.HasDriver("nvidia")) {
    tries = {"cuda", "vulkan", "cpu"};
  } else {
    // ROCm builds are only ever chosen by name.
    tries = {"vulkan", "cpu"};
  }
  // Preference order is the outer loop. With an "nvidia" driver on linux/amd64, a cuda entry wins
  // even if it is listed after the vulkan one. Within one variant, the first matching entry in
  // file order is returned by value.
  for (std::string_view v : tries) {
    for (const engine::Engine& e : Engines) {
      if (e.OS == hw.OS && e.Arch == hw.Arch && e.Variant == v) return e;
    }
  }
  // The variant is quoted exactly as given, so an empty variant and "auto" both appear literally
  // in the message.
  return Fail(fmt::format(
      "the catalog has no llama.cpp build for {}/{} (variant {}); set ai.bundled.engine = \"path\" "
      "and "
      "ai.bundled.engine_path to use your own llama-server, or use an external provider",
      hw.OS, hw.Arch, Quote(variant)));
}

engine::Model Catalog::Recommend(const Hardware& hw) const {
  // Models are ordered best first, so the first that fits wins. A model that needs an accelerator
  // is skipped on a machine without one, however much RAM it has.
  for (const engine::Model& m : Models) {
    if (hw.hasRAMFor(m.MinRAMGB) && (hw.Accelerated || !m.NeedsAccelerator)) return m;
  }
  // When nothing fits, the last model is returned. An empty list gives a default Model, but
  // validate refuses an empty model list.
  return Models.empty() ? engine::Model{} : Models.back();
}

std::optional<engine::Model> Catalog::Model(std::string_view id) const {
  for (const engine::Model& m : Models) {
    // Compared byte for byte, with no case folding or trimming.
    if (m.ID == id) return m;
  }
  return std::nullopt;
}

bool IsPlaceholder(std::string_view digits) {
  // Empty input is not a placeholder. For example, "000" is one and "0a0" is not.
  return !digits.empty() && digits.find_first_not_of('0') == std::string_view::npos;
}

Result<Catalog> ParseCatalog(std::string_view models_toml, std::string_view engines_toml) {
  // models.toml is decoded first, so its errors are reported even when engines.toml is broken too.
  auto models = DecodeModels(models_toml);
  if (!models) return Fail(Wrap(models.error(), "models.toml"));
  auto engines = DecodeEngines(engines_toml);
  if (!engines) return Fail(Wrap(engines.error(), "engines.toml"));
  Catalog c;
  c.Models = std::move(*models);
  c.EngineTag = std::move(engines->Tag);
  c.EngineBaseURL = std::move(engines->BaseURL);
  while (!c.EngineBaseURL.empty() && c.EngineBaseURL.back() == '/') c.EngineBaseURL.pop_back();
  c.Engines = std::move(engines->Engines);
  // validate is private and reached through the friend declaration, so every Catalog this function
  // returns has passed it.
  QOR_RETURN_IF_ERROR(c.validate());
  return c;
}

Result<Catalog> LoadCatalog() {
  // Each call parses the embedded text again and builds a new Catalog.
  const auto& files = embed::engine_catalog();
  const embed::File* models = embed::Find(files, "models.toml");
  if (models == nullptr) return Fail("models.toml: not carried in this program");
  const embed::File* engines = embed::Find(files, "engines.toml");
  if (engines == nullptr) return Fail("engines.toml: not carried in this program");
  return ParseCatalog(models->data, engines->data);
}

// ---- JSON ----------------------------------------------------------------------

namespace {

OrderedJson FileJSON(const File& f) {
  OrderedJson j = OrderedJson::object();
  j["name"] = f.Name;
  j["size"] = f.Size;
  j["sha256"] = f.SHA256;
  return j;
}

}  // namespace

OrderedJson ToJSON(const Engine& e) {
  // Keys are set in TOML order, and OrderedJson keeps insertion order, so the output's key order
  // follows these lines.
  OrderedJson j = OrderedJson::object();
  j["os"] = e.OS;
  j["arch"] = e.Arch;
  j["variant"] = e.Variant;
  j["asset"] = e.Asset;
  j["size"] = e.Size;
  j["sha256"] = e.SHA256;
  // Entries without extras get no "extra" key at all, rather than an empty array.
  if (!e.Extra.empty()) {
    OrderedJson extra = OrderedJson::array();
    for (const auto& a : e.Extra) {
      extra.push_back(OrderedJson{{"asset", a.Asset}, {"size", a.Size}, {"sha256", a.SHA256}});
    }
    j["extra"] = std::move(extra);
  }
  return j;
}

OrderedJson ToJSON(const Model& m) {
  OrderedJson j = OrderedJson::object();
  j["id"] = m.ID;
  j["title"] = m.Title;
  j["license"] = m.License;
  j["repo"] = m.Repo;
  j["revision"] = m.Revision;
  j["min_ram_gb"] = m.MinRAMGB;
  j["needs_accelerator"] = m.NeedsAccelerator;
  j["gguf"] = FileJSON(m.GGUF);
  j["mmproj"] = FileJSON(m.MMProj);
  return j;
}

}  // namespace qor::engine
