/*
 * Checks Parse and Set against small rules files written inline. It covers the exact error text
 * for each kind of broken file, key spellings, the absent and empty sets, rule order in Match,
 * task-template expansion, task patterns, and the copy that File returns. Most tests are tables of
 * cases run through one loop, naming the case or input when it fails.
 */
#include "internal/rules/rules.hpp"

#include <gtest/gtest.h>

#include "internal/base/json.hpp"

namespace qor::rules {
namespace {

// On a parse failure it records the error but returns the absent set, so the test goes on and
// fails on its later checks.
Set MustParse(std::string_view contents) {
  auto r = Parse(contents);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.has_value() ? *r : Set();
}

// Messages are compared whole. Unknown keys from the top level and from a rule table come out
// merged and sorted by place, with [rule.deep] placed at the column of "deep". The last case shows
// an empty rule 1 giving two lines and a named rule using its name.
TEST(Parse, Errors) {
  struct Case {
    const char* name;
    const char* contents;
    const char* want;
  } cases[] = {
      {"category compared exactly",
       "[[rule]]\nsource = 'window'\ncategory = 'Coding'\n",
       "rule 1: category \"Coding\" is not one of meeting, coding, code_review, debugging, terminal, "
       "reading_requirements, writing_docs, messaging, browsing_work, private, other"},
      {"unknown keys with their places, in file order",
       "colour = 1\n"
       "[[rule]]\n"
       "source = 'w'\n"
       "Category = 'coding'\n"
       "size = 2\n"
       "  [rule.deep]\n"
       "  a = 1\n",
       "line 1, column 1: unknown key \"colour\"\n"
       "line 5, column 1: unknown key \"rule.size\"\n"
       "line 6, column 9: unknown key \"rule.deep\""},
      {"syntax", "a = \n", "line 1, column 5: Error while parsing key-value pair: expected value, saw '\\n'"},
      {"rule field of the wrong type", "[[rule]]\nsource = 'w'\napp = 1\n",
       "line 3, column 7: rule.app: want a string, got integer"},
      {"task_patterns not a list", "task_patterns = 'x'\n",
       "line 1, column 17: task_patterns: want an array of strings, got string"},
      {"task pattern not a string", "task_patterns = ['a', 2]\n",
       "line 1, column 23: task_patterns: want a string, got integer"},
      {"rule not a list", "rule = 1\n", "line 1, column 8: rule: want an array of tables, got integer"},
      {"rule not a table", "rule = [1]\n", "line 1, column 9: rule: want a table, got integer"},
      {"nothing to match on, nothing to set", "[[rule]]\n[[rule]]\nname = 'n'\napp = 'a'\n",
       "rule 1: needs app, title or source to match on\n"
       "rule 1: needs category, activity or task to set\n"
       "n: needs category, activity or task to set"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.contents);
    // ASSERT ends the whole test at the first case that unexpectedly parses.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
}

TEST(Parse, TwoBadRulesAndABadTaskPatternGiveThreeLines) {
  // The valid pattern and the valid second rule add nothing, so exactly three lines remain, named
  // "task_patterns[1]", "rule 1" and "x".
  auto r = Parse(
      "task_patterns = ['ok-[0-9]+', '(']\n"
      "[[rule]]\n"
      "app = '['\n"
      "category = 'coding'\n"
      "[[rule]]\n"
      "source = 'window'\n"
      "category = 'meeting'\n"
      "[[rule]]\n"
      "name = 'x'\n"
      "title = '*'\n"
      "activity = 'a'\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "task_patterns[1]: missing ): (\n"
            "rule 1: app: missing ]: [\n"
            "x: title: no argument for repetition operator: *");
}

TEST(Parse, KeysIgnoreAsciiCaseAndTheExactKeyWins) {
  // Upper-case table and key names are accepted, and the exact "app" wins over "App" even though
  // it comes later.
  Set set = MustParse(
      "TASK_PATTERNS = ['([A-Z]+-[0-9]+)']\n"
      "[[Rule]]\n"
      "App = 'B'\n"
      "app = 'a'\n"
      "CATEGORY = 'coding'\n");
  File f = set.File();
  ASSERT_EQ(f.TaskPatterns, std::vector<std::string>{"([A-Z]+-[0-9]+)"});
  ASSERT_EQ(f.Rules.size(), 1u);
  EXPECT_EQ(f.Rules[0], (Rule{.App = "a", .Category = "coding"}));
  // "xAx" matches the pattern "a" because app patterns ignore case and match anywhere; "B" no
  // longer matches because "App" lost.
  EXPECT_TRUE(set.Match("window", "xAx", "").Matched);
  EXPECT_FALSE(set.Match("window", "B", "").Matched);
}

TEST(Parse, EmptyFileGivesAnEmptySet) {
  Set set = MustParse("");
  // An empty file gives a present Set with no rules, not the absent one.
  ASSERT_TRUE(set);
  EXPECT_EQ(set.File(), File{});
  EXPECT_FALSE(set.Match("window", "code", "x").Matched);
  EXPECT_EQ(set.Task("ABC-1"), "");
}

TEST(Set, AbsentSetMatchesNothing) {
  Set absent;
  EXPECT_FALSE(absent);
  EXPECT_EQ(absent.Match("window", "code", "ABC-1"), MatchResult{});
  EXPECT_EQ(absent.Task("ABC-1"), "");
  EXPECT_EQ(absent.File(), File{});
}

// Rule 2 is never reached for calendar because rule 1 already matches every calendar observation;
// unnamed rules are known by position, such as "rule 3".
TEST(Set, MatchFirstRuleInFileOrderWins) {
  Set set = MustParse(R"toml(
[[rule]]
name = "standup"
source = "calendar"
category = "meeting"

[[rule]]
source = "calendar"
category = "other"
activity = "never reached for calendar"

[[rule]]
app = "code"
category = "coding"

[[rule]]
name = "jira"
title = "([A-Z]+-[0-9]+)"
task = "$1"

[[rule]]
name = "literal"
app = "terminal"
task = "$1"
activity = "shell work"

[[rule]]
name = "case matters for source"
source = "Git"
category = "coding"
)toml");
  // want lists Name, Category, Activity, Task and Matched in MatchResult's field order.
  struct Case {
    const char* source;
    const char* app;
    const char* title;
    MatchResult want;
  } cases[] = {
      // A source-only rule matches every observation of that source; the earlier rule wins.
      {"calendar", "", "", {"standup", "meeting", "standup", "", true}},
      {"calendar", "Code", "ABC-1", {"standup", "meeting", "standup", "", true}},
      // A plain lower-case word matches the application in any case, anywhere.
      {"window", "Visual Studio CODE", "", {"rule 3", "coding", "rule 3", "", true}},
      {"window", "vscode-insiders", "", {"rule 3", "coding", "rule 3", "", true}},
      // A rule that sets only a task: empty category and activity; $1 comes from the title.
      {"window", "Firefox", "PROJ-42 fix the login", {"jira", "", "", "PROJ-42", true}},
      // Title patterns ignore case too.
      {"window", "Firefox", "see proj-7", {"jira", "", "", "proj-7", true}},
      // Without a title pattern the task is taken as written.
      {"window", "gnome-terminal", "", {"literal", "", "shell work", "$1", true}},
      // Sources are compared exactly.
      {"git", "", "", {}},
      {"Git", "", "", {"case matters for source", "coding", "case matters for source", "", true}},
      {"window", "Firefox", "news", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(set.Match(c.source, c.app, c.title), c.want) << c.source << " | " << c.app << " | " << c.title;
  }
}

// The title pattern has group 1 (also named key), group 2 for the letters, and group 3 for an
// optional " on" that does not take part. Matching "fix ABC-12 in main" therefore gives "ABC-12
// in" as group 0, and $3 expands to nothing.
TEST(Set, TaskTemplate) {
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"$1", "ABC-12"},
      {"${1}", "ABC-12"},
      {"$key", "ABC-12"},
      {"${key}", "ABC-12"},
      {"$2", "ABC"},
      {"$0", "ABC-12 in"},
      {"[$1]", "[ABC-12]"},
      {"${1}x", "ABC-12x"},
      {"$1x", ""},          // names the group "1x", which does not exist
      {"$key_2", ""},       // longest run of letters, digits and underscores
      {"$$1", "$1"},        // two dollar signs stand for one
      {"$$$1", "$ABC-12"},  //
      {"$3", ""},           // took no part in the match
      {"$9", ""},           // no such group
      {"$01", ""},          // not a group number
      {"$", "$"},           // no reference: kept as written
      {"a$-b", "a$-b"},
      {"${1", "${1"},
      {"${}", "${}"},
      {"${1}${key}", "ABC-12ABC-12"},
      {"T-$1", "T-ABC-12"},
  };
  for (const auto& c : cases) {
    // TOML single-quoted strings keep each template's dollar signs and braces as typed.
    std::string file = std::string("[[rule]]\ntitle = '(?P<key>([A-Z]+)-[0-9]+)(?: (on))? in'\ntask = '") +
                       c.tmpl + "'\n";
    Set set = MustParse(file);
    MatchResult m = set.Match("window", "", "fix ABC-12 in main");
    ASSERT_TRUE(m.Matched) << c.tmpl;
    EXPECT_EQ(m.Task, c.want) << c.tmpl;
  }
}

// Task patterns keep case, so "abc-12" finds nothing; "7ABC-12" returns its non-empty first group.
TEST(Set, TaskPatterns) {
  // Patterns as written: case matters; x* matches everywhere, often empty.
  Set set = MustParse(R"(task_patterns = ['x*', '([0-9]*)[A-Z]+-[0-9]+', 'branch/([a-z]+)'])");
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"fix ABC-12 now", "ABC-12"},       // empty whole match of x* gives way; empty group falls back to the whole match
      {"7ABC-12", "7"},                   // first group when it is not empty
      {"xx ABC-12", "xx"},                // the first pattern that gives a result wins
      {"abc-12", ""},                     // no pattern finds anything
      {"branch/feature", "feature"},      //
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(set.Task(c.text), c.want) << c.text;
}

TEST(Set, FileIsACopyAsWritten) {
  Set set = MustParse(R"toml(
task_patterns = ['[A-Z]+-[0-9]+']
[[rule]]
app = "code"
category = "coding"
[[rule]]
name = "chat"
source = "window"
activity = "chatting"
)toml");
  File f = set.File();
  ASSERT_EQ(f.Rules.size(), 2u);
  // File keeps names as written, while matching still uses the filled-in "rule 1".
  EXPECT_EQ(f.Rules[0].Name, "");  // names as written, not filled in
  EXPECT_EQ(DumpJSON(ToJSON(f)),
            R"({"task_patterns":["[A-Z]+-[0-9]+"],"rules":[{"app":"code","category":"coding"},)"
            R"({"name":"chat","source":"window","activity":"chatting"}]})");
  // Editing the returned copy must leave the Set's own file unchanged.
  f.Rules.clear();
  f.TaskPatterns.push_back("x");
  EXPECT_EQ(set.File().Rules.size(), 2u);
  EXPECT_EQ(set.File().TaskPatterns.size(), 1u);
  EXPECT_EQ(DumpJSON(ToJSON(File{})), R"({"task_patterns":[],"rules":[]})");
}

}  // namespace
}  // namespace qor::rules
