#include "internal/i18n/i18n.hpp"

#include <unicode/localematcher.h>
#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/unistr.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/embed.hpp"
#include "internal/base/error.hpp"
#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"

#ifdef __APPLE__
#include "internal/base/context.hpp"
#include "internal/childproc/childproc.hpp"
#endif

namespace qor::embed {
const std::vector<File>& i18n_files();
}

namespace qor::i18n {

namespace {

// One language's catalogue: its file's bytes, read into texts and plural
// rules the first time the language is asked for. A program asks for one
// language (and English or Russian for a missing key); reading all nine
// was most of what `qor mcp` did before it could answer.
struct Catalog {
  std::string code;
  std::string_view source;  // the file's bytes, which outlive the catalogue
  icu::Locale tag;
  std::once_flag read;
  std::atomic<bool> was_read{false};  // set when `read` runs
  // Written once under `read`, then only read:
  std::map<std::string, std::string, std::less<>> texts;
  std::unique_ptr<icu::PluralRules> rules;
  // ICU leaves the thread safety of select() to the caller.
  mutable std::mutex rules_mu;
};

}  // namespace

namespace detail {
struct Catalogue {
  std::map<std::string, std::unique_ptr<Catalog>, std::less<>> catalogs;
  std::vector<std::string> matcher_codes;  // supported index -> code
  std::vector<icu::Locale> tags;           // in the same order
  std::once_flag matcher_built;
  std::unique_ptr<icu::LocaleMatcher> matcher;  // written once under matcher_built
  std::optional<Error> err;                     // of the language list
  // The first catalogue that failed to read, once one was asked for.
  mutable std::mutex read_mu;
  std::optional<Error> read_err;
};
}  // namespace detail

namespace {

using detail::Catalogue;

// One locale string as a language tag: encoding and modifier dropped, "C"
// and "POSIX" none, "_" read as "-", canonicalised.
std::optional<icu::Locale> ParseTag(std::string_view text) {
  text = TrimSpace(text);
  if (size_t cut = text.find_first_of(".@"); cut != std::string_view::npos) text = text.substr(0, cut);
  if (text.empty() || text == "C" || text == "POSIX") return std::nullopt;
  std::string tag(text);
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale loc = icu::Locale::forLanguageTag(tag, status);
  if (U_FAILURE(status) || loc.isBogus()) return std::nullopt;
  loc.canonicalize(status);
  if (U_FAILURE(status) || loc.isBogus() || loc.getLanguage()[0] == '\0') return std::nullopt;
  return loc;
}

// The language list, and each listed catalogue's file found; no catalogue
// is read here.
Status LoadInto(Catalogue& s, const std::vector<embed::File>& files) {
  const embed::File* list = embed::Find(files, "languages.json");
  if (list == nullptr) return Fail(Wrap(ErrNotExist, "i18n: languages.json: open languages.json"));
  auto langs = ParseJSON(list->data);
  if (langs && !langs->is_array()) langs = Fail("json: cannot unmarshal " + JSONTypeName(*langs) + " into []Language");
  if (!langs) return Fail(Wrap(langs.error(), "i18n: languages.json"));

  for (const auto& lang : *langs) {
    std::string code;
    std::string name, dir;
    if (auto st = JsonFields().Field("code", &code).Field("name", &name).Field("dir", &dir).Decode(lang); !st) {
      return Fail(Wrap(st.error(), "i18n: languages.json"));
    }
    std::string path = "locales/" + code + ".json";
    const embed::File* file = embed::Find(files, path);
    if (file == nullptr) return Fail(Wrap(ErrNotExist, "i18n: open {}", path));
    auto tag = ParseTag(code);
    if (!tag) return Fail(Errorf("i18n: languages.json: bad language tag {}", Quote(code)));
    auto cat = std::make_unique<Catalog>();
    cat->code = code;
    cat->source = file->data;
    cat->tag = *tag;
    s.catalogs.emplace(code, std::move(cat));
    s.matcher_codes.push_back(code);
    s.tags.push_back(*tag);
  }
  return OK();
}

// One flat JSON object of texts read straight into texts, without a
// document in between (that was most of the reading's cost).
class TextsReader final : public nlohmann::json_sax<Json> {
 public:
  explicit TextsReader(std::map<std::string, std::string, std::less<>>& texts) : texts_(texts) {}
  std::optional<std::string> err;

  bool null() override { return Refuse("null"); }
  bool boolean(bool) override { return Refuse("bool"); }
  bool number_integer(number_integer_t) override { return Refuse("number"); }
  bool number_unsigned(number_unsigned_t) override { return Refuse("number"); }
  bool number_float(number_float_t, const string_t&) override { return Refuse("number"); }
  bool string(string_t& val) override {
    if (depth_ != 1) return Refuse("string");
    texts_.insert_or_assign(std::move(key_), std::move(val));
    return true;
  }
  bool binary(binary_t&) override { return Refuse("binary"); }
  bool start_object(std::size_t) override {
    if (depth_ != 0) return Refuse("object");
    ++depth_;
    return true;
  }
  bool key(string_t& val) override {
    key_ = std::move(val);
    return true;
  }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return Refuse("array"); }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    err = "invalid JSON: " + std::string(e.what());
    return false;
  }

 private:
  bool Refuse(const char* type) {
    err = std::string("json: cannot unmarshal ") + type + " into map[string]string";
    return false;
  }

  std::map<std::string, std::string, std::less<>>& texts_;
  std::string key_;
  int depth_ = 0;
};

Status ReadTexts(std::string_view source, std::map<std::string, std::string, std::less<>>& texts) {
  TextsReader reader(texts);
  bool ok = false;
  try {
    ok = Json::sax_parse(source.begin(), source.end(), &reader);
  } catch (const std::exception& e) {
    reader.err = std::string("invalid JSON: ") + e.what();
  }
  if (ok) return OK();
  return Fail(reader.err.value_or("invalid JSON"));
}

// Reads cat's file into its texts and rules on the first call; a file that
// is not a map of texts leaves it empty (lookups fall back past it) and is
// remembered as the catalogue's read error.
const Catalog& Read(const Catalogue& s, const Catalog& c) {
  Catalog& cat = const_cast<Catalog&>(c);  // only the once-written part
  std::call_once(cat.read, [&] {
    Status doc = ReadTexts(cat.source, cat.texts);
    cat.was_read = true;
    if (!doc) {
      cat.texts.clear();
      std::lock_guard lock(s.read_mu);
      if (!s.read_err) const_cast<Catalogue&>(s).read_err = Wrap(doc.error(), "i18n: locales/{}.json", cat.code);
      return;
    }
    UErrorCode status = U_ZERO_ERROR;
    cat.rules.reset(icu::PluralRules::forLocale(cat.tag, status));
    if (U_FAILURE(status)) cat.rules.reset();
  });
  return cat;
}

// The matcher over the listed languages, built on the first Match.
const icu::LocaleMatcher* Matcher(const Catalogue& c) {
  Catalogue& s = const_cast<Catalogue&>(c);  // only the once-written part
  std::call_once(s.matcher_built, [&] {
    icu::LocaleMatcher::Builder builder;
    builder.setNoDefaultLocale();
    for (const auto& t : s.tags) builder.addSupportedLocale(t);
    UErrorCode status = U_ZERO_ERROR;
    auto m = std::make_unique<icu::LocaleMatcher>(builder.build(status));
    if (U_SUCCESS(status)) s.matcher = std::move(m);
  });
  return s.matcher.get();
}

const Catalogue& Loaded() {
  // Never freed: the catalogues live as long as the program.
  static const Catalogue* state = detail::LoadCatalogue(embed::i18n_files()).release();
  return *state;
}

// The CLDR cardinal category of n in a catalogue's language.
std::string CategoryOf(const Catalog& cat, uint64_t n) {
  if (!cat.rules) return "other";
  // Above 2^53 a double loses the low digits the rules look at; keep the
  // last twelve digits over a large base, which no rule tells apart.
  if (n >= (uint64_t{1} << 53)) n = n % 1'000'000'000'000ULL + 1'000'000'000'000ULL;
  icu::UnicodeString kw;
  {
    std::lock_guard lock(cat.rules_mu);
    kw = cat.rules->select(static_cast<double>(n));
  }
  std::string out;
  kw.toUTF8String(out);
  return out;
}

const std::string* Lookup(const Catalog& cat, std::string_view key, const Params& params) {
  auto find = [&](const std::string& k) -> const std::string* {
    auto it = cat.texts.find(k);
    return it == cat.texts.end() ? nullptr : &it->second;
  };
  if (auto c = params.find("count"); c != params.end()) {
    if (auto n = c->second.Count()) {
      std::string base(key);
      if (auto* t = find(base + "_" + CategoryOf(cat, *n))) return t;
      if (auto* t = find(base + "_other")) return t;
    }
  }
  return find(std::string(key));
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsWord(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Replaces every "{{ name }}" whose name params holds; others stay as written.
std::string FillText(std::string_view text, const Params& params) {
  if (params.empty()) return std::string(text);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "{{") == 0) {
      size_t j = i + 2;
      while (j < text.size() && IsSpace(text[j])) ++j;
      size_t name_begin = j;
      while (j < text.size() && IsWord(text[j])) ++j;
      size_t name_end = j;
      while (j < text.size() && IsSpace(text[j])) ++j;
      if (name_end > name_begin && text.compare(j, 2, "}}") == 0) {
        auto p = params.find(text.substr(name_begin, name_end - name_begin));
        if (p != params.end()) {
          out += p->second.Text();
        } else {
          out.append(text.substr(i, j + 2 - i));
        }
        i = j + 2;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::vector<std::string> SystemPreferences() {
#ifdef __APPLE__
  // The answer changes only when the user edits System Settings; every
  // status poll resolves the language, so reuse it for a while.
  static std::mutex mu;
  static std::vector<std::string> cached;
  static std::optional<std::chrono::steady_clock::time_point> read_at;
  std::lock_guard lock(mu);
  auto now = std::chrono::steady_clock::now();
  if (read_at && now - *read_at < std::chrono::seconds(30)) return cached;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(2));
  auto out = childproc::Run(ctx, childproc::Command{.path = "defaults", .args = {"read", "-g", "AppleLanguages"}});
  cached = out && out->status.Success() ? detail::QuotedStrings(out->out) : std::vector<std::string>{};
  read_at = now;
  return cached;
#else
  return {};
#endif
}

}  // namespace

std::string Value::Text() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else {
          return fmt::format("{}", v);
        }
      },
      v_);
}

std::optional<uint64_t> Value::Count() const {
  if (auto* i = std::get_if<int64_t>(&v_)) {
    // Negating in unsigned arithmetic keeps INT64_MIN exact.
    return *i < 0 ? uint64_t{0} - static_cast<uint64_t>(*i) : static_cast<uint64_t>(*i);
  }
  if (auto* u = std::get_if<uint64_t>(&v_)) return *u;
  if (auto* d = std::get_if<double>(&v_)) {
    if (!std::isfinite(*d)) return std::nullopt;
    double a = std::fabs(std::trunc(*d));
    if (a >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(a);
  }
  return std::nullopt;
}

bool Supported(std::string_view code) { return detail::Supported(Loaded(), code); }

std::string Match(const std::vector<std::string>& tags) { return detail::Match(Loaded(), tags); }

std::string ProcessEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

std::string Resolve(std::string_view setting, const Getenv& getenv) {
  if (!setting.empty() && setting != "system" && Supported(setting)) return std::string(setting);
  return SystemLanguage(getenv);
}

std::string SystemLanguage(const Getenv& getenv) { return detail::SystemLanguageFrom(SystemPreferences(), getenv); }

std::string T(std::string_view lang, std::string_view key, const Params& params) {
  return detail::T(Loaded(), lang, key, params);
}

namespace detail {

std::unique_ptr<Catalogue, CatalogueDeleter> LoadCatalogue(const std::vector<embed::File>& files) {
  std::unique_ptr<Catalogue, CatalogueDeleter> c(new Catalogue());
  // The first failure ends loading; catalogues listed before it stay usable.
  if (auto st = LoadInto(*c, files); !st) c->err = st.error();
  return c;
}

void CatalogueDeleter::operator()(const Catalogue* c) const { delete c; }

std::optional<std::string> LoadError(const Catalogue& c) {
  if (c.err) return c.err->Message();
  std::lock_guard lock(c.read_mu);
  if (c.read_err) return c.read_err->Message();
  return std::nullopt;
}

std::vector<std::string> ReadCodes(const Catalogue& c) {
  std::vector<std::string> out;
  for (const std::string& code : c.matcher_codes) {
    if (c.catalogs.find(code)->second->was_read.load()) out.push_back(code);
  }
  return out;
}

bool Supported(const Catalogue& c, std::string_view code) { return c.catalogs.contains(code); }

std::string Match(const Catalogue& c, const std::vector<std::string>& tags) {
  if (c.err) return "en";
  std::vector<icu::Locale> desired;
  for (const auto& t : tags) {
    if (auto loc = ParseTag(t)) desired.push_back(*loc);
  }
  if (desired.empty()) return "en";
  const icu::LocaleMatcher* matcher = Matcher(c);
  if (matcher == nullptr) return "en";
  icu::Locale::RangeIterator<std::vector<icu::Locale>::const_iterator> it(desired.begin(), desired.end());
  UErrorCode status = U_ZERO_ERROR;
  auto result = matcher->getBestMatchResult(it, status);
  int index = result.getSupportedIndex();
  if (U_FAILURE(status) || index < 0 || static_cast<size_t>(index) >= c.matcher_codes.size()) return "en";
  return c.matcher_codes[static_cast<size_t>(index)];
}

std::string T(const Catalogue& c, std::string_view lang, std::string_view key, const Params& params) {
  for (std::string_view code : {lang, std::string_view("en"), std::string_view("ru")}) {
    auto cat = c.catalogs.find(code);
    if (cat == c.catalogs.end()) continue;
    if (const std::string* text = Lookup(Read(c, *cat->second), key, params)) return FillText(*text, params);
  }
  return std::string(key);
}

std::string Fill(std::string_view text, const Params& params) { return FillText(text, params); }

std::optional<std::string> PluralCategory(std::string_view lang, const Value& count) {
  auto cat = Loaded().catalogs.find(lang);
  auto n = count.Count();
  if (cat == Loaded().catalogs.end() || !n) return std::nullopt;
  return CategoryOf(Read(Loaded(), *cat->second), *n);
}

std::vector<std::string> QuotedStrings(std::string_view text) {
  // Leftmost matches of "\"([^\"]+)\"", without overlap.
  std::vector<std::string> out;
  size_t i = 0;
  while ((i = text.find('"', i)) != std::string_view::npos) {
    size_t close = text.find('"', i + 1);
    if (close == std::string_view::npos) break;
    if (close == i + 1) {
      i = close;  // an empty pair: the second quote may open a match
      continue;
    }
    out.emplace_back(text.substr(i + 1, close - i - 1));
    i = close + 1;
  }
  return out;
}

std::string SystemLanguageFrom(const std::vector<std::string>& preferred, const Getenv& getenv) {
  std::vector<std::string> tags = preferred;
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    for (auto& part : Split(getenv(name), ":")) tags.push_back(std::move(part));
  }
  return i18n::Match(tags);
}

}  // namespace detail

}  // namespace qor::i18n
