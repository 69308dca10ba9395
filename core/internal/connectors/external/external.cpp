/*
 * Reads connector manifests and builds connectors from the folders of a connectors directory. Load
 * lists the real subfolders in name order and hands each folder's connector.toml to ReadManifest.
 * ReadManifest has Decode map the known TOML keys, which fails on the first wrongly typed value or
 * on any unknown key, and then checks the values together and joins every problem it finds. Load
 * keeps the first manifest seen for each id and reports later duplicates. It joins all problems
 * into one error but still returns every connector that loaded.
 */
#include "internal/connectors/external/external.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <map>

#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"

namespace qor::external {
namespace {

// Names the node kind for type errors, as in "want an array of strings, got string"; kinds not
// listed come out as "nothing".
std::string TypeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    case toml::node_type::array:
      return "array";
    case toml::node_type::table:
      return "table";
    default:
      return "nothing";
  }
}

std::string Place(const toml::source_position& p) {
  return fmt::format("line {}, column {}", p.line, p.column);
}

Error TypeError(const toml::node& n, std::string_view key, std::string_view want) {
  return Errorf("{}: {}: want {}, got {}", Place(n.source().begin), key, want, TypeName(n.type()));
}

Status String(const toml::node& n, std::string_view key, std::string& out) {
  if (!n.is_string()) return Fail(TypeError(n, key, "a string"));
  out = n.as_string()->get();
  return OK();
}

// The manifest's keys read from the document, refusing others.
Result<Manifest> Decode(const std::string& path, std::string_view text) {
  toml::table root;
  try {
    // Passing the path as the source name lets parse errors carry a position, which is reported
    // after the path.
    root = toml::parse(text, std::string_view(path));
  } catch (const toml::parse_error& e) {
    return Fail(Errorf("{}: {}: {}", path, Place(e.source().begin), e.description()));
  } catch (const std::exception& e) {
    return Fail(Errorf("{}: {}", path, e.what()));
  }
  // Unknown keys are gathered rather than failing at once, so a single error can name all of them.
  std::vector<std::pair<toml::source_position, std::string>> unknown;
  Manifest m;
  for (const auto& [key, node] : root) {
    std::string_view k = key.str();
    Status st = OK();
    if (k == "id") {
      st = String(node, k, m.ID);
    } else if (k == "title") {
      st = String(node, k, m.Title);
    } else if (k == "description") {
      st = String(node, k, m.Description);
    } else if (k == "mode") {
      st = String(node, k, m.Mode);
    } else if (k == "extra_schema") {
      st = String(node, k, m.ExtraSchema);
    } else if (k == "command") {
      // Each element must be a string; the first one that is not stops the loop, and the elements
      // before it stay pushed but are discarded with the failure.
      const toml::array* arr = node.as_array();
      if (!arr) {
        st = Fail(TypeError(node, k, "an array of strings"));
      } else {
        for (const toml::node& e : *arr) {
          if (!e.is_string()) {
            st = Fail(TypeError(e, k, "a string"));
            break;
          }
          m.Command.push_back(e.as_string()->get());
        }
      }
    } else {
      unknown.emplace_back(key.source().begin, std::string(k));
      continue;
    }
    // A type error ends decoding at once, even when unknown keys were already collected.
    if (!st) return Fail(Wrap(st.error(), "{}", path));
  }
  if (!unknown.empty()) {
    // Sorted by line, then column, so the report follows the file's order whatever order the table
    // yields its keys in.
    std::stable_sort(unknown.begin(), unknown.end(), [](const auto& a, const auto& b) {
      return a.first.line != b.first.line ? a.first.line < b.first.line
                                          : a.first.column < b.first.column;
    });
    std::vector<std::string> lines;
    for (const auto& [at, k] : unknown) {
      lines.push_back(fmt::format("{}: unknown key {}", Place(at), Quote(k)));
    }
    return Fail(Errorf("{}: unknown keys:\n{}", path, JoinStrings(lines, "\n")));
  }
  return m;
}

}  // namespace

Result<Manifest> ReadManifest(const std::string& path) {
  QOR_ASSIGN_OR_RETURN(std::string text, ReadFile(path));
  QOR_ASSIGN_OR_RETURN(Manifest m, Decode(path, text));
  std::vector<Error> problems;
  if (!model::ValidIdent(m.ID)) {
    problems.push_back(Errorf("id {}: want [a-z0-9][a-z0-9._-]{{0,63}}", Quote(m.ID)));
  }
  // A command whose program is blank, such as ["  "], counts as missing.
  if (m.Command.empty() || TrimSpace(m.Command.front()).empty()) {
    problems.push_back(Error(R"(command is required, e.g. command = ["python3", "collect.py"])"));
  }
  // The default is filled in before the mode check, so an absent mode never fails.
  if (m.Mode.empty()) m.Mode = "daemon";
  if (m.Mode != "daemon" && m.Mode != "interval") {
    problems.push_back(Errorf("mode {}: want daemon or interval", Quote(m.Mode)));
  }
  if (!m.ExtraSchema.empty() && !ParseJSON(m.ExtraSchema)) {
    problems.push_back(Error("extra_schema is not valid JSON"));
  }
  // All problems are joined, and the path goes in front of the first one only.
  if (!problems.empty()) return Fail(Wrap(Join(problems), "{}", path));
  return m;
}

Connector::Connector(Manifest m, std::string dir, std::string state_dir, log::Logger log)
    : manifest_(std::move(m)),
      dir_(std::move(dir)),
      state_dir_(std::move(state_dir)),
      log_(std::move(log)) {}

model::Source Connector::Describe() {
  model::Source s;
  s.ID = manifest_.ID;
  s.Title = manifest_.Title;
  s.Description = manifest_.Description;
  s.ExtraSchema = manifest_.ExtraSchema;
  return s;
}

Loaded Load(const std::string& dir, const StateDirFunc& state_dir, const log::Logger& log) {
  Loaded out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // A missing directory gives no connectors and no error; any other failure, such as a file in
    // its place, is reported.
    if (errno != ENOENT) out.Err = SysError("open", dir, errno);
    return out;
  }
  std::vector<std::string> folders;
  // readdir returns null both at the end and on error, so errno is cleared before each call; that
  // lets the final value tell the two apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // lstat: a symbolic link to a folder is not one of ours.
    if (::lstat(JoinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      folders.push_back(std::move(name));
    }
    // lstat may have set errno, which must not be taken for a readdir error.
    errno = 0;
  }
  int read_err = errno;
  ::closedir(d);
  if (read_err != 0) {
    out.Err = SysError("readdirent", dir, read_err);
    return out;
  }
  // readdir's order is unspecified; sorting makes the first holder of a duplicate id the first
  // folder by name.
  std::sort(folders.begin(), folders.end());

  std::vector<Error> problems;
  std::map<std::string, std::string> first_path;  // id → manifest that has it
  for (const std::string& name : folders) {
    std::string folder = JoinPath(dir, name);
    std::string path = JoinPath(folder, kManifestName);
    struct stat st {};
    // A folder without a manifest is passed over quietly; other stat failures go on to
    // ReadManifest, which reports them.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
    auto m = ReadManifest(path);
    if (!m) {
      problems.push_back(m.error());
      continue;
    }
    if (auto it = first_path.find(m->ID); it != first_path.end()) {
      problems.push_back(Errorf("{}: id {} is already used by {}", path, Quote(m->ID), it->second));
      continue;
    }
    first_path.emplace(m->ID, path);
    std::string id = m->ID;
    // The state directory comes from the caller's function of the id, and the logger is tagged
    // with the id.
    out.Connectors.push_back(std::make_shared<Connector>(std::move(*m), folder, state_dir(id),
                                                         log.With({{"connector", id}})));
  }
  if (!problems.empty()) out.Err = Join(problems);
  return out;
}

}  // namespace qor::external
