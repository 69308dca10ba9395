// The vocabulary of classification: the eleven categories, the answer record
// and the JSON Schema that constrains it, the prompts sent around a
// screenshot, the names of output languages, and the strict parser of a
// model's answer. Every function is pure and safe to call from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/category/category.hpp"
#include "internal/base/json_fwd.hpp"

namespace qor::schema {

// The categories, from the package below classification and rules.
using category::Categories;

// Whether s is exactly one of Categories (letter case included).
constexpr bool ValidCategory(std::string_view s) { return category::Valid(s); }

// A validated answer. Its JSON keys ("category", "activity", "task_id",
// "confidence") are those of the classification API.
struct Result {
  std::string Category;                // one of Categories
  std::string Activity;                // one line, at most 120 characters
  std::optional<std::string> TaskID;   // absent, or like ABC-123
  double Confidence = 0;               // 0 to 1 inclusive

  bool operator==(const Result&) const = default;
};

// The record as JSON, keys in the order above; an absent task as null.
OrderedJson ToJSON(const Result& r);

// The answer schema, written by hand: its enumeration must equal Categories
// (a test holds them together). Quoted in the system prompt and sent as the
// schema of the chat request.
extern const std::string_view kJSONSchema;
// A fresh copy of kJSONSchema.
std::string JSONSchema();

// The system prompt, asking for the activity in the language of the code.
std::string SystemPrompt(std::string_view language);

// The user turn sent beside the screenshot. context holds recent-activity
// lines, newest first. Every input may be empty.
std::string UserPrompt(std::string_view app, std::string_view title, const std::vector<std::string>& context,
                       std::string_view screen_text);

// The corrective turn after an answer that Parse refused with err.
std::string RetryPrompt(const Error& err);

// The English name of a two-letter language code ("English" for the empty
// code); any other code comes back exactly as given.
std::string LanguageName(std::string_view code);

// Reads an environment variable; the empty text when unset.
using Lookup = std::function<std::string(std::string_view)>;

// The output language for the ai.output_language setting: the setting itself
// unless it is empty or "auto", else the language of LC_ALL, LC_MESSAGES or
// LANG, else "en".
std::string ResolveLanguage(std::string_view setting, const Lookup& lookup);

// Turns a model's answer into a validated Result: the first JSON object in
// the text is decoded strictly and checked field by field. The error's text
// says what was wrong, for the corrective turn.
::qor::Result<Result> Parse(std::string_view answer);

}  // namespace qor::schema
