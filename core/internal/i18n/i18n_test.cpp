/*
 * Tests the i18n package through its public calls and its detail steps: exact code support, tag
 * matching with its English default, the setting-then-system order of Resolve, plural choice and
 * parameter filling in T, and the lazy catalogue loader over small in-memory file sets. The
 * ShippedCatalogues fixture reads the embedded files themselves and holds every language to ICU's
 * plural keywords and to English's keys and parameters. Environment lookups go through EnvOf, so
 * no test here reads the real process environment, and Files keeps its strings alive for the whole
 * run because a catalogue needs its bytes to outlive it.
 */
#include "internal/i18n/i18n.hpp"

#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/strenum.h>

#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qor::embed {
// The shipped file set that ShippedCatalogues searches with embed::Find, declared here for the
// tests that read it directly.
const std::vector<File>& i18n_files();
}

namespace qor::i18n {
namespace {

const std::vector<std::string> kCodes = {"ru", "en", "zh-Hans", "ja", "de", "fr", "es", "pt-BR", "ko"};

// The map is moved into the lambda's capture, so the returned Getenv owns its data after the
// argument is gone; a name absent from the map reads as the empty text, the same as an unset
// variable.
Getenv EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::string {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? "" : it->second;
  };
}

// Support is an exact string comparison: case differences (DE, pt-br), bare or regional forms of a
// supported code (pt, zh-CN, en-US), the empty text and the setting word system are all rejected.
TEST(SupportedTest, ExactCodesOnly) {
  for (const auto& code : kCodes) EXPECT_TRUE(Supported(code)) << code;
  for (const char* code : {"", "DE", "pt-br", "pt", "zh", "zh-CN", "en-US", "system", "xx"}) {
    EXPECT_FALSE(Supported(code)) << code;
  }
}

// Each case is one preference list and the single code Match must return. Regional variants fold
// onto the one supported form of their language (pt-PT and pt both give pt-BR), encoding and
// @modifier suffixes and surrounding blanks are ignored, and a list with nothing supported gives
// en.
TEST(MatchTest, Table) {
  struct Case {
    std::vector<std::string> tags;
    std::string want;
  } cases[] = {
      {{"de-DE"}, "de"},
      {{"pt-PT"}, "pt-BR"},
      {{"pt"}, "pt-BR"},
      {{"zh-CN"}, "zh-Hans"},
      {{"zh_Hans_CN"}, "zh-Hans"},
      {{"zh-SG"}, "zh-Hans"},
      {{"en-US"}, "en"},
      {{"es-419"}, "es"},
      {{"fr_CA.UTF-8"}, "fr"},
      {{"ko_KR.eucKR"}, "ko"},
      {{"ja_JP@calendar=japanese"}, "ja"},
      {{"  ru_RU.UTF-8 "}, "ru"},
      {{"DE-de"}, "de"},
      // Nothing usable, or nothing supported.
      {{}, "en"},
      {{""}, "en"},
      {{"C.UTF-8"}, "en"},
      {{"POSIX"}, "en"},
      {{"not a tag!"}, "en"},
      {{"xx"}, "en"},
      {{"sw-KE"}, "en"},
      // Order of preference.
      {{"xx", "C", "fr", "de"}, "fr"},
      {{"de", "fr"}, "de"},
      {{"sw", "ja"}, "ja"},
      // Canonical forms: deprecated and macro-language codes replaced.
      {{"cmn-Hans-CN"}, "zh-Hans"},
      {{"zh-cmn-Hans"}, "zh-Hans"},
  };
  // PrintToString shows the whole tag list on failure, since one case can hold several tags.
  for (const auto& c : cases) {
    EXPECT_EQ(Match(c.tags), c.want) << ::testing::PrintToString(c.tags);
  }
}

// A setting is taken only when it is exactly a supported code, so DE and xx fall through to the
// environment just like system and the empty text. LANGUAGE is a colon-separated list whose first
// supported entry wins (xx:ko gives ko, ahead of LANG=de), and an empty or C value at one level
// lets a later variable decide (LANGUAGE empty, LC_ALL=C, LANG=zh_CN gives zh-Hans).
TEST(ResolveTest, SettingThenSystem) {
  struct Case {
    std::string setting;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {"de", {{"LANG", "ru_RU.UTF-8"}}, "de"},
      {"pt-BR", {}, "pt-BR"},
      {"DE", {{"LANG", "ru_RU.UTF-8"}}, "ru"},
      {"xx", {{"LANG", "fr_FR.UTF-8"}}, "fr"},
      {"system", {{"LANGUAGE", "fr:en"}}, "fr"},
      {"", {{"LANGUAGE", "xx:ko"}, {"LANG", "de_DE.UTF-8"}}, "ko"},
      {"", {{"LANG", "C.UTF-8"}}, "en"},
      {"", {}, "en"},
      // LANGUAGE, then LC_ALL, LC_MESSAGES, LANG.
      {"system", {{"LC_ALL", "ja_JP.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, "ja"},
      {"system", {{"LC_MESSAGES", "es_ES.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, "es"},
      {"system", {{"LANGUAGE", ""}, {"LC_ALL", "C"}, {"LANG", "zh_CN.UTF-8"}}, "zh-Hans"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Resolve(c.setting, EnvOf(c.env)), c.want) << c.setting << " " << ::testing::PrintToString(c.env);
  }
}

// A supported match among the platform preferences wins over LANG; an empty list, or one with
// nothing supported (xx-YY), leaves the choice to the environment, and an unusable environment
// such as C.UTF-8 ends at en.
TEST(SystemLanguageTest, PreferencesComeBeforeTheEnvironment) {
  auto env = EnvOf({{"LANG", "ru_RU.UTF-8"}});
  EXPECT_EQ(detail::SystemLanguageFrom({"de-DE"}, env), "de");
  EXPECT_EQ(detail::SystemLanguageFrom({}, env), "ru");
  EXPECT_EQ(detail::SystemLanguageFrom({"xx-YY"}, env), "ru");
  EXPECT_EQ(detail::SystemLanguageFrom({}, EnvOf({{"LANG", "C.UTF-8"}})), "en");
}

// Reads the shape of defaults output: quoted entries come back in order without their quotes,
// while an unquoted list yields nothing.
TEST(SystemLanguageTest, ReadsTheQuotedPreferences) {
  EXPECT_EQ(detail::QuotedStrings("(\n    \"de-DE\",\n    \"en-US\",\n    \"zh-Hans-CN\"\n)\n"),
            (std::vector<std::string>{"de-DE", "en-US", "zh-Hans-CN"}));
  EXPECT_EQ(detail::QuotedStrings("(\n    en,\n    fr\n)\n"), std::vector<std::string>{});
  // Leftmost matches of one or more non-quote characters between quotes.
  EXPECT_EQ(detail::QuotedStrings("\"\"a\" \"b"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(detail::QuotedStrings("\"unclosed"), std::vector<std::string>{});
}

// count picks the plural form while n is what the text shows, so they are given separately: a
// count of -1.5 with n as the text -1.5, or French n pre-formatted with spaces. Russian 3 takes
// the few form, 5 many and 21 one (ends in 1 but not 11); English 1.5 and -1 count as 1 and take
// the singular, 2.9 counts as 2. An unknown or empty language falls back to English and an unknown
// key comes back unchanged.
TEST(TTest, Table) {
  struct Case {
    std::string lang, key;
    Params params;
    std::string want;
  } cases[] = {
      {"de", "nav.ai", {}, "KI"},
      {"xx", "nav.ai", {}, "AI"},
      {"", "ai.install.button", {}, "Install"},
      {"fr", "no.such.key", {}, "no.such.key"},
      {"ru", "count.days", {{"count", 3}, {"n", 3}}, "3 дня"},
      {"ru", "count.days", {{"count", 5}, {"n", 5}}, "5 дней"},
      {"ru", "count.days", {{"count", 21}, {"n", 21}}, "21 день"},
      {"ru", "count.days", {{"count", 1}, {"n", 1}}, "1 день"},
      {"ja", "count.days", {{"count", 1}, {"n", 1}}, "1 日"},
      {"en", "count.days", {{"count", -1}, {"n", -1}}, "-1 day"},
      {"en", "count.days", {{"count", 1.5}, {"n", 1.5}}, "1.5 day"},
      {"en", "count.days", {{"count", -1.5}, {"n", "-1.5"}}, "-1.5 day"},
      {"en", "count.days", {{"count", 2.9}, {"n", 2.9}}, "2.9 days"},
      {"en", "count.observations", {{"count", uint8_t{1}}, {"n", 1}}, "1 observation"},
      {"en", "count.observations", {{"count", 0ULL}, {"n", 0}}, "0 observations"},
      {"de", "settings.rules.count", {{"count", 1L}, {"n", 1}}, "1 Regel"},
      {"fr", "clickhouse.pending", {{"count", 1000000}, {"n", "1 000 000"}}, "1 000 000 de lignes en attente de copie"},
      // A count that is not a number gives no plural choice: the bare key.
      {"en", "count.days", {{"count", "1"}}, "count.days"},
      {"en", "count.days", {{"count", true}}, "count.days"},
      // A plural key without any count comes back as its key too.
      {"en", "count.days", {}, "count.days"},
      // Parameters that the text lacks change nothing.
      {"en", "nav.ai", {{"n", 3}}, "AI"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(T(c.lang, c.key, c.params), c.want) << c.lang << " " << c.key;
  }
}

// Count takes the absolute value and cuts a fraction toward zero before the language's rules
// apply: -3 becomes 3 (few in Russian), 1.5 and -1.5 become 1 (one in English), 2.9 becomes 2
// (other). 1000000000000000001 ends in 01 and is one in Russian; INT64_MIN has absolute value
// 9223372036854775808, which fits only in the unsigned result and ends in 08, so many.
TEST(TTest, PluralCategories) {
  struct Case {
    std::string lang;
    Value count;
    std::string want;
  } cases[] = {
      {"ru", 1, "one"},   {"ru", 3, "few"},     {"ru", 5, "many"},     {"ru", 11, "many"},
      {"ru", 21, "one"},  {"ru", 22, "few"},    {"ru", 111, "many"},   {"ru", -3, "few"},
      {"ru", 1000000000000000001ULL, "one"},    {"ru", INT64_MIN, "many"},
      {"ja", 1, "other"}, {"ko", 1, "other"},   {"zh-Hans", 1, "other"},
      {"en", -1, "one"},  {"en", 1.5, "one"},   {"en", -1.5, "one"},   {"en", 2.9, "other"},
      {"en", 0, "other"}, {"de", 1u, "one"},    {"fr", 0, "one"},      {"fr", 1000000, "many"},
      {"es", 1000000, "many"}, {"pt-BR", 1000000, "many"}, {"pt-BR", 0, "one"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::PluralCategory(c.lang, c.count), c.want) << c.lang << " " << c.count.Text();
  }
  // A text count, a NaN and an unsupported language each give no category at all rather than a
  // default one.
  EXPECT_EQ(detail::PluralCategory("en", Value("1")), std::nullopt);
  EXPECT_EQ(detail::PluralCategory("en", Value(std::nan(""))), std::nullopt);
  EXPECT_EQ(detail::PluralCategory("xx", Value(1)), std::nullopt);
}

// Fill replaces only {{name}} whose name is in params, trimming blanks, tabs and newlines inside
// the braces; unknown names, empty braces, a name with other characters (n-1) and an unclosed
// placeholder stay as written. In {{{n}}} the placeholder is the inner {{n}}, leaving one outer
// brace on each side: {3}. false prints as false, 0.25 as 0.25, and surrounding HTML passes
// through untouched.
TEST(TTest, FillsParameters) {
  struct Case {
    std::string text;
    Params params;
    std::string want;
  } cases[] = {
      {"{{n}} and {{ n }} and {{\tn\n}}", {{"n", 7}}, "7 and 7 and 7"},
      {"{{n}} of {{total}} by {{who}}", {{"n", 1}, {"total", uint64_t{2}}, {"who", "me"}}, "1 of 2 by me"},
      {"{{missing}} {{n}}", {{"n", 1}}, "{{missing}} 1"},
      {"{{{n}}}", {{"n", 3}}, "{3}"},
      {"{{n-1}} {{ }} {{n}", {{"n", 3}}, "{{n-1}} {{ }} {{n}"},
      {"on: {{on}}, ratio {{r}}", {{"on", false}, {"r", 0.25}}, "on: false, ratio 0.25"},
      {"<b>{{n}}</b> <code>x</code>", {{"n", -2}}, "<b>-2</b> <code>x</code>"},
      {"no params {{n}}", {}, "no params {{n}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::Fill(c.text, c.params), c.want) << c.text;
}

// A small set of files to show fallback and loading faults.
std::vector<embed::File> Files(std::vector<std::pair<std::string, std::string>> files) {
  static std::vector<std::unique_ptr<std::string>> keep;  // File holds views
  std::vector<embed::File> out;
  for (auto& [path, data] : files) {
    // Each string lives on the heap behind its own pointer, so the views in earlier returned files
    // stay valid when keep grows and reallocates; moving short strings themselves could move their
    // bytes.
    keep.push_back(std::make_unique<std::string>(std::move(data)));
    out.push_back(embed::File{path, *keep.back()});
  }
  return out;
}

// Holds both fallback languages, en and ru, beside a third one that lacks most keys.
const char* kThreeLanguages =
    R"([{"code":"ru","name":"Русский","dir":"ltr"},{"code":"en","name":"English","dir":"ltr"},)"
    R"({"code":"de","name":"Deutsch","dir":"ltr"}])";

// de lacks both and only.ru, so the lookup goes on to en and then ru; the plural key k exists only
// in en and ru.
TEST(CatalogueTest, FallsBackToEnglishThenRussianThenTheKey) {
  auto c = detail::LoadCatalogue(Files({
      {"languages.json", kThreeLanguages},
      {"locales/ru.json", R"({"only.ru":"только тут","both":"оба","k_one":"ru один","k_other":"ru много"})"},
      {"locales/en.json", R"({"both":"both","k_one":"en one","k_other":"en other"})"},
      {"locales/de.json", R"({"de.key":"deutsch"})"},
  }));
  ASSERT_EQ(detail::LoadError(*c), std::nullopt);
  EXPECT_EQ(detail::T(*c, "de", "de.key", {}), "deutsch");
  EXPECT_EQ(detail::T(*c, "de", "both", {}), "both");
  EXPECT_EQ(detail::T(*c, "de", "only.ru", {}), "только тут");
  EXPECT_EQ(detail::T(*c, "de", "nowhere", {}), "nowhere");
  // The English fallback chooses by English rules: 21 is "other" there,
  // though Russian would say "one".
  EXPECT_EQ(detail::T(*c, "de", "k", {{"count", 21}}), "en other");
  // Russian answering for itself uses its own rule, under which 21 is one.
  EXPECT_EQ(detail::T(*c, "ru", "k", {{"count", 21}}), "ru один");
  // Matching maps a regional tag onto the loaded list: de-AT gives de.
  EXPECT_EQ(detail::Match(*c, {"de-AT"}), "de");
}

// Each broken file set must report an error starting with the listed text; the bad-list case
// checks only the prefix, leaving the parser's own message after it unchecked.
TEST(CatalogueTest, LoadErrors) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string err;
    std::vector<std::string> usable;  // catalogues stored before the failure
  } cases[] = {
      {"no list", {}, "i18n: languages.json: open languages.json: file does not exist", {}},
      {"bad list", {{"languages.json", "{"}}, "i18n: languages.json: ", {}},
      {"missing catalogue",
       {{"languages.json", kThreeLanguages}, {"locales/ru.json", "{}"}, {"locales/de.json", "{}"}},
       "i18n: open locales/en.json: file does not exist",
       {"ru"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cat = detail::LoadCatalogue(Files(c.files));
    auto err = detail::LoadError(*cat);
    ASSERT_TRUE(err.has_value());
    EXPECT_THAT(*err, ::testing::StartsWith(c.err));
    // A load error makes every match English.
    EXPECT_EQ(detail::Match(*cat, {"ru"}), "en");
    // In the missing-catalogue case ru, found before en, stays supported, while de, listed after
    // the missing en, never does even though its file exists, since loading stops at the first
    // missing file.
    for (const auto& code : c.usable) EXPECT_TRUE(detail::Supported(*cat, code)) << code;
    EXPECT_FALSE(detail::Supported(*cat, "de"));
  }
}

// A catalogue is read when its language is first asked for, and only then:
// a program that speaks one language reads one file (English or Russian
// too only for a key it lacks). One that does not read falls back past
// itself and becomes the load error; the language list still matches.
TEST(CatalogueTest, ReadsOnlyTheCataloguesItIsAskedFor) {
  // ko's file holds a number where a text is wanted, so the list loads and ko is found, but
  // reading it fails later.
  auto c = detail::LoadCatalogue(Files({
      {"languages.json",
       R"([{"code":"ru","name":"Русский","dir":"ltr"},{"code":"en","name":"English","dir":"ltr"},)"
       R"({"code":"de","name":"Deutsch","dir":"ltr"},{"code":"ko","name":"한국어","dir":"ltr"}])"},
      {"locales/ru.json", R"({"only.ru":"только тут"})"},
      {"locales/en.json", R"({"both":"both"})"},
      {"locales/de.json", R"({"de.key":"deutsch","k_one":"ein","k_other":"viele"})"},
      {"locales/ko.json", R"({"a":1})"},
  }));
  ASSERT_EQ(detail::LoadError(*c), std::nullopt);
  // Loading reads no catalogue yet; ReadCodes stays empty until a lookup needs one.
  EXPECT_EQ(detail::ReadCodes(*c), std::vector<std::string>{});
  // Matching and support checks need only the language list, so they read no catalogue.
  EXPECT_EQ(detail::Match(*c, {"ko-KR"}), "ko");
  EXPECT_TRUE(detail::Supported(*c, "ko"));
  EXPECT_EQ(detail::T(*c, "de", "de.key", {}), "deutsch");
  EXPECT_EQ(detail::T(*c, "de", "k", {{"count", 2}}), "viele");
  // Both lookups found their keys in de, so only de has been read, plural key included.
  EXPECT_EQ(detail::ReadCodes(*c), std::vector<std::string>{"de"});
  EXPECT_EQ(detail::T(*c, "de", "both", {}), "both");
  // The key missing from de made T read en; ReadCodes follows list order, so en comes before de
  // although it was read second, and ru stays unread because en had the key.
  EXPECT_EQ(detail::ReadCodes(*c), (std::vector<std::string>{"en", "de"}));
  EXPECT_EQ(detail::LoadError(*c), std::nullopt);

  // The broken one, asked for: English answers, and the fault is told.
  EXPECT_EQ(detail::T(*c, "ko", "both", {}), "both");
  EXPECT_EQ(detail::LoadError(*c), "i18n: locales/ko.json: json: cannot unmarshal number into map[string]string");
  // The broken catalogue stays in the list, so matching still offers ko.
  EXPECT_EQ(detail::Match(*c, {"ko-KR"}), "ko");
}

// The shipped catalogues: same keys everywhere, exactly ICU's plural
// categories per language, the same parameters in every language.
class ShippedCatalogues : public ::testing::Test {
 protected:
  // Gives JSON null for a missing file and, since parse is told not to throw, a discarded value
  // for malformed text; callers reject both with is_array or is_object.
  static nlohmann::json Read(const std::string& path) {
    const embed::File* f = embed::Find(embed::i18n_files(), path);
    if (f == nullptr) return nullptr;
    return nlohmann::json::parse(f->data, nullptr, false);
  }
  // ICU's plural keywords for a code's locale, the set every plural key in that catalogue must
  // cover exactly; the one status is shared by all the calls and checked once at the end.
  static std::set<std::string> Categories(const std::string& code) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::PluralRules> rules(
        icu::PluralRules::forLocale(icu::Locale::forLanguageTag(code, status), status));
    std::unique_ptr<icu::StringEnumeration> kw(rules->getKeywords(status));
    std::set<std::string> out;
    while (const char* k = kw->next(nullptr, status)) out.insert(k);
    EXPECT_TRUE(U_SUCCESS(status));
    return out;
  }
  // Collects the names of {{ name }} placeholders, a name being word characters with optional
  // blanks around it.
  static std::set<std::string> ParamsOf(const std::string& text) {
    static const std::regex param(R"(\{\{\s*(\w+)\s*\}\})");
    std::set<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), param); it != std::sregex_iterator(); ++it) {
      out.insert((*it)[1]);
    }
    return out;
  }
};

// Every entry must be left-to-right with a non-empty name, and the codes must equal kCodes in
// order.
TEST_F(ShippedCatalogues, LanguageListInPreferenceOrder) {
  nlohmann::json list = Read("languages.json");
  ASSERT_TRUE(list.is_array());
  std::vector<std::string> codes;
  for (const auto& l : list) {
    codes.push_back(l.at("code"));
    EXPECT_EQ(l.at("dir"), "ltr");
    EXPECT_FALSE(l.at("name").get<std::string>().empty());
  }
  EXPECT_EQ(codes, kCodes);
}

// For each language the variants of every base must be exactly ICU's categories and no base may
// also be plain; then every language must have English's plain and plural keys, and every base the
// same parameter names as in English.
TEST_F(ShippedCatalogues, AgreeAcrossLanguages) {
  static const std::set<std::string> kAllCategories = {"zero", "one", "two", "few", "many", "other"};
  // base key -> its parameters, per language
  std::map<std::string, std::map<std::string, std::set<std::string>>> params;
  std::map<std::string, std::set<std::string>> plain_keys, plural_keys;
  for (const auto& code : kCodes) {
    SCOPED_TRACE(code);
    nlohmann::json cat = Read("locales/" + code + ".json");
    ASSERT_TRUE(cat.is_object());
    std::map<std::string, std::set<std::string>> variants;
    for (const auto& [key, text] : cat.items()) {
      ASSERT_TRUE(text.is_string()) << key;
      // Example: count.days_few splits at the last underscore into base count.days and category
      // few; a key whose tail after the last underscore is not a category stays whole and plain.
      size_t us = key.rfind('_');
      std::string base = key;
      if (us != std::string::npos && kAllCategories.contains(key.substr(us + 1))) {
        base = key.substr(0, us);
        variants[base].insert(key.substr(us + 1));
        plural_keys[code].insert(base);
      } else {
        plain_keys[code].insert(key);
      }
      // Parameters are pooled per base over all its variants, so a name used in only one plural
      // form still counts for the base.
      auto p = ParamsOf(text.get<std::string>());
      params[base][code].insert(p.begin(), p.end());
    }
    const auto want = Categories(code);
    for (const auto& [base, cats] : variants) {
      EXPECT_EQ(cats, want) << base;
      EXPECT_FALSE(plain_keys[code].contains(base)) << base << " is both plain and plural";
    }
  }
  for (const auto& code : kCodes) {
    EXPECT_EQ(plain_keys[code], plain_keys["en"]) << code;
    EXPECT_EQ(plural_keys[code], plural_keys["en"]) << code;
  }
  for (const auto& [base, by_lang] : params) {
    for (const auto& [code, names] : by_lang) EXPECT_EQ(names, by_lang.at("en")) << base << " in " << code;
  }
}

// A fixed set of keys: their English texts must read as listed, each other language must give its
// own text for the plain ones, and must have at least the other form of each plural one.
TEST_F(ShippedCatalogues, HoldTheServerKeysTranslated) {
  const std::vector<std::string> plain = {"nav.ai", "mcp.card.title", "mcp.allowChanges.label", "ai.install.button",
                                          "diagnostics.ai.testButton"};
  const std::vector<std::string> plural = {"count.days", "count.observations", "settings.rules.count",
                                           "clickhouse.pending"};
  EXPECT_EQ(T("en", "nav.ai"), "AI");
  EXPECT_EQ(T("en", "mcp.card.title"), "AI agents (MCP)");
  EXPECT_EQ(T("en", "mcp.allowChanges.label"), "Agent can change settings");
  EXPECT_EQ(T("en", "ai.install.button"), "Install");
  EXPECT_EQ(T("en", "diagnostics.ai.testButton"), "Test AI");
  nlohmann::json en = Read("locales/en.json");
  for (const auto& code : kCodes) {
    if (code == "en") continue;
    nlohmann::json cat = Read("locales/" + code + ".json");
    for (const auto& key : plain) {
      ASSERT_TRUE(cat.contains(key)) << key << " in " << code;
      // A plain text equal to the English one counts as untranslated.
      EXPECT_NE(cat[key], en[key]) << key << " in " << code << " is the English text";
    }
    // Plural texts may rightly equal English ones ("observations" in fr).
    for (const auto& key : plural) EXPECT_TRUE(cat.contains(key + "_other")) << key << " in " << code;
  }
}

}  // namespace
}  // namespace qor::i18n
