// Gathering cases: a JSON-lines file the user writes, or recorded screenshots
// to which a rule gives a category.
#include <fmt/format.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/aieval/aieval.hpp"
#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/rules/rules.hpp"
#include "internal/screenshots/vault.hpp"
#include "internal/store/store.hpp"

namespace qor::aieval {

namespace {

// A line of a cases file may be up to this long, its line break excluded.
constexpr size_t kMaxLine = size_t{1} << 20;

constexpr int kPageSize = 1000;
constexpr int kMaxScanned = 50000;

// The text of the first JSON value of line when it is an object: the
// decoder looks no further, so whatever follows it on the line is ignored.
// Anything else is left whole for the parser to judge.
std::string_view FirstObject(std::string_view line) {
  if (line.empty() || line.front() != '{') return line;
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return line.substr(0, i + 1);
    }
  }
  return line;
}

Status DecodeCase(std::string_view text, Case& c) {
  JsonFields f;
  f.Field("name", &c.Name)
      .Field("observation_id", &c.ObservationID)
      .Field("image", &c.ImagePath)
      .Field("app", &c.App)
      .Field("title", &c.Title)
      .Field("category", &c.Category)
      .Field("task_id", &c.Task);
  return f.DecodeText(FirstObject(text));
}

// Extra holds "private": true; an extra that is no such object is not private.
bool IsPrivate(const std::string& extra) {
  if (extra.empty()) return false;
  auto v = ParseJSON(extra);
  if (!v || !v->is_object()) return false;
  auto it = v->find("private");
  return it != v->end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

::qor::Result<std::vector<Case>> LoadFile(const std::string& path) {
  QOR_ASSIGN_OR_RETURN(std::string data, ReadFile(path));
  const std::string dir = DirName(path);
  std::vector<Case> cases;
  size_t pos = 0;
  int number = 0;
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    if (end == std::string::npos) end = data.size();
    if (end - pos >= kMaxLine)
      return Fail(Errorf("read {}: line {} is longer than 1 MiB", path, number + 1));
    std::string_view line = TrimSpace(std::string_view(data).substr(pos, end - pos));
    pos = end + 1;
    ++number;
    if (line.empty() || line.front() == '#') continue;

    Case c;
    if (auto st = DecodeCase(line, c); !st) return Fail(Wrap(st.error(), "{}:{}", path, number));
    if (c.ImagePath.empty() || c.Category.empty()) {
      return Fail(Errorf("{}:{}: \"image\" and \"category\" are required", path, number));
    }
    const std::string written = c.ImagePath;
    if (!StartsWith(c.ImagePath, "/")) c.ImagePath = CleanPath(JoinPath(dir, c.ImagePath));
    auto image = ReadFile(c.ImagePath);
    if (!image) return Fail(Wrap(image.error(), "{}:{}", path, number));
    c.Image = std::move(*image);
    if (c.Name.empty()) c.Name = written;
    cases.push_back(std::move(c));
  }
  if (cases.empty()) return Fail(Errorf("{} has no cases", path));
  return cases;
}

::qor::Result<std::vector<Case>> FromStore(const Context& ctx, store::Store& st,
                                           const std::string& shots_dir, screenshots::Vault* vault,
                                           const std::string& source, const rules::Set& set,
                                           int limit, Time since) {
  std::vector<Case> cases;
  std::set<std::string> used;
  int64_t cursor = 0;
  int scanned = 0;
  while (static_cast<int>(cases.size()) < limit && scanned < kMaxScanned) {
    store::ObservationQuery q;
    q.Source = source;
    q.From = since;
    q.BeforeID = cursor;
    q.Limit = kPageSize;
    QOR_ASSIGN_OR_RETURN(auto page, st.ListObservations(ctx, q));
    if (page.empty()) break;
    for (model::Observation& o : page) {
      cursor = o.ID;
      ++scanned;
      if (o.ScreenshotRef.empty() || used.contains(o.ScreenshotRef) || IsPrivate(o.Extra)) continue;
      rules::MatchResult m = set.Match(o.Source, o.App, o.Title);
      if (!m.Matched || m.Category.empty()) continue;
      // A reference that would leave the shots folder, a file deleted by
      // expiry or one sealed under a missing key gives no case.
      auto file = JoinUnder(shots_dir, o.ScreenshotRef);
      if (!file) continue;
      auto image = screenshots::ReadFile(vault, *file);
      if (!image) continue;
      used.insert(o.ScreenshotRef);
      cases.push_back(Case{.Name = fmt::format("#{} {}", o.ID, m.Name),
                           .ObservationID = o.ID,
                           .ImagePath = o.ScreenshotRef,
                           .App = std::move(o.App),
                           .Title = std::move(o.Title),
                           .Category = std::move(m.Category),
                           .Task = std::move(m.Task),
                           .Image = std::move(*image)});
      if (static_cast<int>(cases.size()) >= limit) break;
    }
  }
  if (cases.empty()) return Fail(ErrNoCases);
  return cases;
}

}  // namespace qor::aieval
