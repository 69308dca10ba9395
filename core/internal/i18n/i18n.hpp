// The user interface's languages, their message catalogues and the choice of
// one language for the ui.language setting. The catalogues are carried in
// the program; the language list is read once, on first use, and each
// catalogue the first time its language is asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/base/embed.hpp"

namespace qor::i18n {

// Whether a catalogue exists for exactly this code (case-sensitive).
bool Supported(std::string_view code);

// The supported language best matching language tags in order of
// preference (locale strings such as "de_DE.UTF-8" are accepted); "en" when
// none matches.
std::string Match(const std::vector<std::string>& tags);

// Reads an environment variable; the empty text when unset.
using Getenv = std::function<std::string(std::string_view)>;
// Getenv over this process's environment.
std::string ProcessEnv(std::string_view name);

// The language for a ui.language value: the value itself when it names a
// catalogue, else (empty, "system", unknown) SystemLanguage.
std::string Resolve(std::string_view setting, const Getenv& getenv);

// The supported language best matching the user's system preferences: on
// macOS the global AppleLanguages list first, then LANGUAGE, LC_ALL,
// LC_MESSAGES and LANG.
std::string SystemLanguage(const Getenv& getenv);

// A message parameter: any number, a text or a switch.
class Value {
 public:
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Value(I v) {  // NOLINT: implicit on purpose, T(lang, key, {{"n", 3}})
    if constexpr (std::is_signed_v<I>) {
      v_ = static_cast<int64_t>(v);
    } else {
      v_ = static_cast<uint64_t>(v);
    }
  }
  Value(double v) : v_(v) {}  // NOLINT
  Value(float v) : v_(static_cast<double>(v)) {}  // NOLINT
  Value(bool v) : v_(v) {}  // NOLINT
  Value(std::string v) : v_(std::move(v)) {}  // NOLINT
  Value(std::string_view v) : v_(std::string(v)) {}  // NOLINT
  Value(const char* v) : v_(std::string(v)) {}  // NOLINT

  // The value's plain text: numbers in decimal, texts unchanged.
  std::string Text() const;
  // The absolute integer a plural choice uses (a floating-point value cut
  // toward zero first); none for texts, switches and non-finite numbers.
  std::optional<uint64_t> Count() const;

 private:
  std::variant<std::string, int64_t, uint64_t, double, bool> v_;
};

using Params = std::map<std::string, Value, std::less<>>;

// The message for key in lang, falling back to "en", then "ru", then the key
// itself. A numeric "count" picks the plural variant by the catalogue's own
// language; "{{name}}" (blanks allowed inside the braces) is replaced by the
// parameter of that name when params has it.
std::string T(std::string_view lang, std::string_view key, const Params& params = {});

// Below: the loading and lookup steps over any set of files, for tests.
namespace detail {
struct Catalogue;
struct CatalogueDeleter {
  void operator()(const Catalogue* c) const;
};
// Loads languages.json from files and finds each listed locales/<code>.json
// (whose bytes must outlive the catalogue); a broken list or a missing file
// becomes the load error and ends loading. A catalogue is read the first
// time its language is asked for; one that does not read is then left empty
// (lookups fall back past it) and becomes the load error, unless one came
// first.
std::unique_ptr<Catalogue, CatalogueDeleter> LoadCatalogue(const std::vector<embed::File>& files);
std::optional<std::string> LoadError(const Catalogue& c);
// The codes whose catalogues have been read so far, in list order.
std::vector<std::string> ReadCodes(const Catalogue& c);
bool Supported(const Catalogue& c, std::string_view code);
std::string Match(const Catalogue& c, const std::vector<std::string>& tags);
std::string T(const Catalogue& c, std::string_view lang, std::string_view key, const Params& params);
// Parameter filling alone.
std::string Fill(std::string_view text, const Params& params);
// The plural category a count takes in a supported language.
std::optional<std::string> PluralCategory(std::string_view lang, const Value& count);
// The texts between pairs of double quotes, in order (the output of
// `defaults read -g AppleLanguages`).
std::vector<std::string> QuotedStrings(std::string_view text);
// SystemLanguage over a given list of system preferences.
std::string SystemLanguageFrom(const std::vector<std::string>& preferred, const Getenv& getenv);
}  // namespace detail

}  // namespace qor::i18n
