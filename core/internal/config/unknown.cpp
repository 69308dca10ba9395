#include "internal/config/unknown.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <map>

#include "internal/base/file.hpp"
#include "internal/config/fields.hpp"

namespace qor::config {

namespace {

// What a table may hold, read off the field table.
struct Shape {
  std::set<std::string> fields;          // keys whose value is not looked into
  std::map<std::string, Shape> sections;  // keys of known sub-tables
  std::set<std::string> maps;             // keys of maps of connector entries
};

class ShapeReader {
 public:
  explicit ShapeReader(Shape& out) : out_(out) {}

  template <class T>
  void Field(const fields::Spec& spec, const T&) {
    out_.fields.insert(spec.key);
  }
  template <class S>
  void Section(const char* key, const S& section) {
    ShapeReader sub(out_.sections[key]);
    fields::Describe(sub, section);
  }
  void Connectors(const char* key, const std::map<std::string, ConnectorConfig>&) {
    out_.maps.insert(key);
  }

 private:
  Shape& out_;
};

struct Shapes {
  Shape root;
  Shape entry;  // one connector's entry
};

const Shapes& Known() {
  static const Shapes shapes = [] {
    Shapes s;
    const Config cfg = Defaults();
    ShapeReader root(s.root);
    fields::Describe(root, cfg);
    const ConnectorConfig entry;
    ShapeReader one(s.entry);
    fields::Describe(one, entry);
    return s;
  }();
  return shapes;
}

std::string JoinKey(const std::string& prefix, std::string_view key) {
  return prefix.empty() ? std::string(key) : fmt::format("{}.{}", prefix, key);
}

void Walk(const toml::table& table, const Shape& shape, const std::string& prefix,
          const std::set<std::string>& ids, std::vector<std::string>& out) {
  for (const auto& [k, node] : table) {
    const std::string key(k.str());
    const std::string path = JoinKey(prefix, key);
    if (shape.fields.count(key) > 0) continue;
    if (auto it = shape.sections.find(key); it != shape.sections.end()) {
      // A value of the wrong type is the decoder's error, not ours.
      if (const toml::table* sub = node.as_table()) Walk(*sub, it->second, path, ids, out);
      continue;
    }
    if (shape.maps.count(key) > 0) {
      const toml::table* entries = node.as_table();
      if (entries == nullptr) continue;
      for (const auto& [id, entry] : *entries) {
        const std::string entry_path = JoinKey(path, id.str());
        if (!ids.empty() && ids.count(std::string(id.str())) == 0) {
          out.push_back(entry_path);
        } else if (const toml::table* e = entry.as_table()) {
          Walk(*e, Known().entry, entry_path, {}, out);
        }
      }
      continue;
    }
    out.push_back(path);
  }
}

}  // namespace

Result<std::vector<std::string>> UnknownKeys(const std::string& path,
                                             const std::set<std::string>& connector_ids) {
  auto text = ReadFile(path);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return std::vector<std::string>{};
    return Fail(Wrap(text.error(), "read {}", path));
  }
  toml::table root;
  try {
    root = toml::parse(*text);
  } catch (const toml::parse_error& e) {
    return Fail(Errorf("parse {}: line {} column {}: {}", path, e.source().begin.line,
                       e.source().begin.column, e.description()));
  }
  std::vector<std::string> out;
  Walk(root, Known().root, "", connector_ids, out);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qor::config
