/*
 * Turns the text of a rules file into a compiled Set and answers queries against it. Decode reads
 * the TOML strictly: keys match exactly or ignoring ASCII case, and unknown keys are collected
 * with their places. Parse then compiles each task pattern and rule pattern with RE2 and checks
 * every rule, gathering all problems before it fails. The resulting Data is held read-only behind
 * a shared pointer by every copy of the Set. Match walks the rules in file order and expands the
 * task template from the title's groups, while Task tries the task patterns in order.
 */
#include "internal/rules/rules.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/category/category.hpp"

namespace qor::rules {

namespace {

// ---- strict decoding -------------------------------------------------------

std::string TypeName(toml::node_type t) {
  // Names a TOML type for error messages; any type not listed is called "nothing".
  switch (t) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    default: return "nothing";
  }
}

std::string Place(const toml::source_position& p) {
  return fmt::format("line {}, column {}", p.line, p.column);
}

// Orders positions by line, then by column within the line.
bool Earlier(const toml::source_position& a, const toml::source_position& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

Error TypeError(const toml::node& n, std::string_view path, std::string_view want) {
  return Errorf("{}: {}: want {}, got {}", Place(n.source().begin), path, want, TypeName(n.type()));
}

// A key that matched no name, with its place and dotted path such as "rule.size", kept so that all
// such keys can be reported together in file order.
struct UnknownKey {
  toml::source_position at;
  std::string path;
};

// One table's keys matched to the format's names: for each name, the keys that
// stand for it, the exact key first, then the others in file order. Keys
// matching no name are added to unknown.
template <size_t N>
std::array<std::vector<std::pair<const toml::key*, const toml::node*>>, N> MatchKeys(
    const toml::table& table, const std::array<std::string_view, N>& names, std::string_view prefix,
    std::vector<UnknownKey>& unknown) {
  // found[i] collects every key standing for names[i]; a key lands in at most one list because the
  // search stops at the first name it matches.
  std::array<std::vector<std::pair<const toml::key*, const toml::node*>>, N> found;
  for (const auto& [key, node] : table) {
    bool known = false;
    for (size_t i = 0; i < N; ++i) {
      // "App" and "APP" both stand for "app", since equality ignoring ASCII case is enough.
      if (key.str() == names[i] || EqualFoldAscii(key.str(), names[i])) {
        found[i].emplace_back(&key, &node);
        known = true;
        break;
      }
    }
    // The prefix gives the reported path, so "size" inside a rule table becomes "rule.size".
    if (!known) unknown.push_back({key.source().begin, std::string(prefix) + std::string(key.str())});
  }
  for (size_t i = 0; i < N; ++i) {
    std::string_view name = names[i];
    // Stable sort puts the exact spelling first, then the rest by place: with "App" written before
    // "app", "app" still comes first and is the one used.
    std::stable_sort(found[i].begin(), found[i].end(), [name](const auto& a, const auto& b) {
      bool ea = a.first->str() == name, eb = b.first->str() == name;
      if (ea != eb) return ea;
      return Earlier(a.first->source().begin, b.first->source().begin);
    });
  }
  return found;
}

// Decode relies on this order: found[0] holds task_patterns and found[1] holds rule.
constexpr std::array<std::string_view, 2> kFileKeys = {"task_patterns", "rule"};
constexpr std::array<std::string_view, 7> kRuleKeys = {"name",     "app",      "title", "source",
                                                       "category", "activity", "task"};

Result<Rule> DecodeRule(const toml::table& table, std::vector<UnknownKey>& unknown) {
  auto found = MatchKeys(table, kRuleKeys, "rule.", unknown);
  std::array<std::string*, 7> fields;
  Rule rule;
  // fields[i] is filled from found[i], so this order must line up with kRuleKeys.
  fields = {&rule.Name, &rule.App, &rule.Title, &rule.Source, &rule.Category, &rule.Activity, &rule.Task};
  for (size_t i = 0; i < kRuleKeys.size(); ++i) {
    // Every spelling is type-checked, even those not used, so an unused wrong-typed duplicate
    // still fails the file.
    for (const auto& [key, node] : found[i]) {
      if (!node->is_string()) return Fail(TypeError(*node, "rule." + std::string(key->str()), "a string"));
    }
    // Only the front entry sets the field: the exact key, else the earliest case variant.
    if (!found[i].empty()) *fields[i] = found[i].front().second->as_string()->get();
  }
  return rule;
}

Result<File> Decode(std::string_view contents) {
  toml::table root;
  try {
    // A parse_error carries a position and goes out in the same "line, column" form; any other
    // exception gives its text alone.
    root = toml::parse(contents);
  } catch (const toml::parse_error& e) {
    return Fail(fmt::format("{}: {}", Place(e.source().begin), e.description()));
  } catch (const std::exception& e) {
    return Fail(e.what());
  }

  File file;
  std::vector<UnknownKey> unknown;
  auto found = MatchKeys(root, kFileKeys, "", unknown);

  // task_patterns: an array of strings.
  for (size_t k = 0; k < found[0].size(); ++k) {
    const auto& [key, node] = found[0][k];
    std::string path(key->str());
    const toml::array* arr = node->as_array();
    if (!arr) return Fail(TypeError(*node, path, "an array of strings"));
    std::vector<std::string> patterns;
    for (const toml::node& e : *arr) {
      if (!e.is_string()) return Fail(TypeError(e, path, "a string"));
      patterns.push_back(e.as_string()->get());
    }
    if (k == 0) file.TaskPatterns = std::move(patterns);
  }

  // rule: an array of tables, in file order.
  for (size_t k = 0; k < found[1].size(); ++k) {
    const auto& [key, node] = found[1][k];
    std::string path(key->str());
    const toml::array* arr = node->as_array();
    if (!arr) return Fail(TypeError(*node, path, "an array of tables"));
    std::vector<Rule> rules;
    for (const toml::node& e : *arr) {
      const toml::table* t = e.as_table();
      if (!t) return Fail(TypeError(e, path, "a table"));
      // A bad rule field fails at once; the rule's unknown keys join the same list as the
      // top-level ones.
      QOR_ASSIGN_OR_RETURN(Rule rule, DecodeRule(*t, unknown));
      rules.push_back(std::move(rule));
    }
    if (k == 0) file.Rules = std::move(rules);
  }

  // Unknown keys are reported only once all types have passed, sorted by place, one line each.
  if (!unknown.empty()) {
    std::stable_sort(unknown.begin(), unknown.end(),
                     [](const UnknownKey& a, const UnknownKey& b) { return Earlier(a.at, b.at); });
    std::vector<std::string> lines;
    for (const auto& u : unknown) lines.push_back(fmt::format("{}: unknown key {}", Place(u.at), Quote(u.path)));
    return Fail(std::string(TrimSpace(JoinStrings(lines, "\n"))));
  }
  return file;
}

// ---- templates -------------------------------------------------------------

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The reference after a "$" at t[0] == '$': its name and length, or nothing
// when the "$" starts no valid reference.
std::optional<std::pair<std::string_view, size_t>> Reference(std::string_view t) {
  // Examples: "${key}x" gives name "key" and length 6; "$1x" gives name "1x" and length 3; "${1"
  // gives nothing because the brace is not closed.
  if (t.size() < 2) return std::nullopt;
  bool brace = t[1] == '{';
  size_t start = brace ? 2 : 1;
  size_t end = start;
  while (end < t.size() && IsNameChar(t[end])) ++end;
  // An empty name, as in "$-" or "${}", is no reference.
  if (end == start) return std::nullopt;
  std::string_view name = t.substr(start, end - start);
  if (brace) {
    if (end >= t.size() || t[end] != '}') return std::nullopt;
    ++end;
  }
  return std::pair{name, end};
}

// A group number, or -1 when name is not one (digits only, no leading zero).
int GroupNumber(std::string_view name) {
  // "01" is refused as a number so that it can only be a group name, while "0" alone is group 0.
  if (name.size() > 1 && name[0] == '0') return -1;
  int num = 0;
  for (char c : name) {
    // The limit stops a tenth digit, so num * 10 + 9 never leaves the range of int.
    if (c < '0' || c > '9' || num >= 100000000) return -1;
    num = num * 10 + (c - '0');
  }
  return num;
}

std::string Expand(std::string_view tmpl, const std::vector<re2::StringPiece>& groups, const RE2& re) {
  std::string out;
  while (!tmpl.empty()) {
    // "$$" gives one "$", a "$" that starts no valid reference is kept, and a reference becomes
    // its group's text or nothing. Example: "$$$1" yields "$" and then group 1, so "$ABC-12".
    size_t dollar = tmpl.find('$');
    if (dollar == std::string_view::npos) {
      out += tmpl;
      break;
    }
    out += tmpl.substr(0, dollar);
    tmpl.remove_prefix(dollar);
    if (tmpl.size() > 1 && tmpl[1] == '$') {
      out += '$';
      tmpl.remove_prefix(2);
      continue;
    }
    auto ref = Reference(tmpl);
    if (!ref) {
      out += '$';
      tmpl.remove_prefix(1);
      continue;
    }
    auto [name, len] = *ref;
    // A name that is not a number is looked up among the named groups; "1x" is found in neither,
    // so index stays -1.
    int index = GroupNumber(name);
    if (index < 0) {
      const auto& named = re.NamedCapturingGroups();
      auto it = named.find(std::string(name));
      if (it != named.end()) index = it->second;
    }
    // A group that does not exist, or took no part in the match (null data), expands to nothing,
    // but the reference is still consumed.
    if (index >= 0 && static_cast<size_t>(index) < groups.size() && groups[index].data() != nullptr) {
      out += std::string_view(groups[index]);
    }
    tmpl.remove_prefix(len);
  }
  return out;
}

RE2::Options PatternOptions(bool case_sensitive) {
  RE2::Options o;
  // Compile errors are read from error() and reported as problems rather than logged by RE2.
  o.set_log_errors(false);
  o.set_case_sensitive(case_sensitive);
  return o;
}

}  // namespace

// ---- the set ---------------------------------------------------------------

struct Set::Data {
  // The rule with its name filled in, plus its compiled app and title patterns, each null when
  // that pattern is empty.
  struct Compiled {
    Rule rule;  // Name filled in
    std::unique_ptr<RE2> app;
    std::unique_ptr<RE2> title;
  };
  // Kept as read, names unfilled, for Set::File; the compiled rules hold their own copies.
  rules::File file;
  std::vector<Compiled> rules;
  std::vector<std::unique_ptr<RE2>> task_patterns;
};

Result<Set> Parse(std::string_view contents) {
  QOR_ASSIGN_OR_RETURN(File file, Decode(contents));

  auto data = std::make_shared<Set::Data>();
  std::vector<Error> problems;

  for (size_t i = 0; i < file.TaskPatterns.size(); ++i) {
    // Task patterns keep case as written, unlike rule patterns.
    auto re = std::make_unique<RE2>(file.TaskPatterns[i], PatternOptions(true));
    if (!re->ok()) {
      // Errors carry the pattern's 0-based index, as in "task_patterns[1]: missing ): (".
      problems.push_back(Wrap(Error(re->error()), "task_patterns[{}]", i));
      continue;
    }
    data->task_patterns.push_back(std::move(re));
  }

  for (size_t i = 0; i < file.Rules.size(); ++i) {
    Set::Data::Compiled c{.rule = file.Rules[i]};
    Rule& r = c.rule;
    // Unnamed rules are called by 1-based position, and every problem message starts with that
    // name, as in "rule 1: ...".
    if (r.Name.empty()) r.Name = fmt::format("rule {}", i + 1);
    // A rule can give several problems; each is collected and checking goes on to the next rule.
    auto problem = [&](std::string text) { problems.push_back(Errorf("{}: {}", r.Name, text)); };
    // Case is ignored for the whole pattern, as if it began with (?i); the
    // pattern may still turn it back on with (?-i).
    if (!r.App.empty()) {
      c.app = std::make_unique<RE2>(r.App, PatternOptions(false));
      if (!c.app->ok()) problem("app: " + c.app->error());
    }
    if (!r.Title.empty()) {
      c.title = std::make_unique<RE2>(r.Title, PatternOptions(false));
      if (!c.title->ok()) problem("title: " + c.title->error());
    }
    if (r.App.empty() && r.Title.empty() && r.Source.empty()) problem("needs app, title or source to match on");
    if (r.Category.empty() && r.Activity.empty() && r.Task.empty()) problem("needs category, activity or task to set");
    if (!r.Category.empty() && !category::Valid(r.Category)) {
      problem(fmt::format("category {} is not one of {}", Quote(r.Category), fmt::join(category::Categories, ", ")));
    }
    data->rules.push_back(std::move(c));
  }

  // A single problem fails the whole Set; the messages are joined in the order found, task
  // patterns first.
  if (!problems.empty()) return Fail(Join(problems));
  data->file = std::move(file);
  return Set(std::move(data));
}

MatchResult Set::Match(std::string_view source, std::string_view app, std::string_view title) const {
  // The absent set matches nothing and returns an empty result.
  if (!data_) return {};
  // The group buffer is reused across rules; each title pattern resizes it before matching.
  std::vector<re2::StringPiece> groups;
  for (const auto& c : data_->rules) {
    const Rule& r = c.rule;
    // Source is compared exactly, so "git" does not match a rule for "Git".
    if (!r.Source.empty() && r.Source != source) continue;
    // The app pattern may match anywhere in the application name.
    if (c.app && !RE2::PartialMatch(app, *c.app)) continue;
    if (c.title) {
      // One slot per capturing group plus slot 0 for the whole match, so named groups can be read
      // by their index.
      groups.assign(c.title->NumberOfCapturingGroups() + 1, re2::StringPiece());
      if (!c.title->Match(title, 0, title.size(), RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size()))) {
        continue;
      }
    }
    MatchResult m{.Name = r.Name, .Category = r.Category, .Activity = r.Activity, .Matched = true};
    // A rule setting a category without an activity reports its name as the activity; a rule
    // setting only a task leaves both empty.
    if (m.Activity.empty() && !r.Category.empty()) m.Activity = r.Name;
    // Without a title pattern there are no groups, so a template such as "$1" is returned as
    // written.
    if (!r.Task.empty()) m.Task = c.title ? Expand(r.Task, groups, *c.title) : r.Task;
    return m;
  }
  return {};
}

std::string Set::Task(std::string_view text) const {
  if (!data_) return {};
  // Only the whole match and the first group are ever read.
  re2::StringPiece groups[2];
  for (const auto& re : data_->task_patterns) {
    // A pattern without groups is asked only for its whole match.
    int n = re->NumberOfCapturingGroups() >= 1 ? 2 : 1;
    if (!re->Match(text, 0, text.size(), RE2::UNANCHORED, groups, n)) continue;
    // A non-empty first group wins, then a non-empty whole match; an empty result moves on to the
    // next pattern, so "x*" matching nothing at the start gives way.
    if (n == 2 && !groups[1].empty()) return std::string(groups[1]);
    if (!groups[0].empty()) return std::string(groups[0]);
  }
  return {};
}

rules::File Set::File() const {
  if (!data_) return {};
  // Returns a copy, so changes to it never reach the Set.
  return data_->file;
}

// ---- JSON ------------------------------------------------------------------

OrderedJson ToJSON(const Rule& r) {
  OrderedJson j = OrderedJson::object();
  // Empty fields are left out of a rule's JSON.
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put("name", r.Name);
  put("app", r.App);
  put("title", r.Title);
  put("source", r.Source);
  put("category", r.Category);
  put("activity", r.Activity);
  put("task", r.Task);
  return j;
}

OrderedJson ToJSON(const File& f) {
  OrderedJson j = OrderedJson::object();
  // Both lists are always written, empty ones as [].
  j["task_patterns"] = OrderedJson::array();
  for (const auto& p : f.TaskPatterns) j["task_patterns"].push_back(p);
  j["rules"] = OrderedJson::array();
  for (const auto& r : f.Rules) j["rules"].push_back(ToJSON(r));
  return j;
}

}  // namespace qor::rules
