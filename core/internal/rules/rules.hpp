// The user's hand-written rules file (rules.toml): rules that correct and
// complete the AI's verdicts, and task patterns that find task identifiers in
// texts. The program only reads it, through a Watcher, so edits apply without
// a restart.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.hpp"
#include "internal/base/file.hpp"
#include "internal/base/time.hpp"

namespace qor::rules {

// One rule as written. Every field is optional in the file.
struct Rule {
  std::string Name;      // "" = called "rule <1-based position>"
  std::string App;       // pattern on the application, case ignored
  std::string Title;     // pattern on the title, case ignored
  std::string Source;    // exact source identifier
  std::string Category;  // one of category::Categories
  std::string Activity;
  std::string Task;  // may refer to groups of the title pattern: $1, ${1}, $name, ${name}, $$

  bool operator==(const Rule&) const = default;
};

// The file as read.
struct File {
  std::vector<std::string> TaskPatterns;
  std::vector<Rule> Rules;

  bool operator==(const File&) const = default;
};

// JSON forms: a rule leaves out its empty fields; a file always writes both
// lists, empty ones as [].
nlohmann::ordered_json ToJSON(const Rule& r);
nlohmann::ordered_json ToJSON(const File& f);

// What Match found: the winning rule's name (as filled in), category,
// activity and task; Matched is false, and the texts empty, when no rule
// matched.
struct MatchResult {
  std::string Name;
  std::string Category;
  std::string Activity;
  std::string Task;
  bool Matched = false;

  bool operator==(const MatchResult&) const = default;
};

// A checked, compiled rules file. Immutable once made and cheap to copy, so
// any number of threads may share one. A default-constructed Set is the
// absent set (no rules file): it matches nothing and finds no task.
class Set {
 public:
  Set() = default;

  // False for the absent set.
  explicit operator bool() const { return data_ != nullptr; }

  // The first rule in file order that matches.
  MatchResult Match(std::string_view source, std::string_view app, std::string_view title) const;

  // The task identifier the task patterns find in text, or "".
  std::string Task(std::string_view text) const;

  // A copy of the file as read (names as written).
  rules::File File() const;

 private:
  struct Data;
  friend Result<Set> Parse(std::string_view contents);
  explicit Set(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

  std::shared_ptr<const Data> data_;
};

// Parses and checks a rules file. Keys match the format exactly or ignoring
// ASCII case; any other key is refused with its place in the file. Every
// problem of the patterns and rules is reported, one per line: task patterns
// first, then the rules in file order.
Result<Set> Parse(std::string_view contents);

// The rules in force and the problem with the file, if any.
struct State {
  rules::Set Set;  // absent when there are no rules
  std::optional<qor::Error> Err;
};

// Watches one rules file. The file is looked at only when Current is called,
// and at most once a second; it is re-read only when its modification time
// (nanoseconds) or size changed. A broken file keeps the last good Set in
// force and reports its error until the file changes again.
class Watcher {
 public:
  // clock defaults to the system clock; tests pass their own.
  explicit Watcher(std::string path, Clock clock = {});

  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  State Current();
  const std::string& Path() const { return path_; }

 private:
  const std::string path_;
  const Clock clock_;
  std::mutex mu_;  // held for the whole of Current: check, read and parse
  std::optional<FileStat> seen_;  // the file as last read; none until then
  bool checked_ = false;
  Time last_check_;
  rules::Set set_;
  std::optional<qor::Error> err_;
};

// A watcher of path; nothing is read until Current is called.
std::unique_ptr<Watcher> NewWatcher(std::string path, Clock clock = {});

// Current of w; an absent watcher gives no rules and no error.
State Current(Watcher* w);

}  // namespace qor::rules
