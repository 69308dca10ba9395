#include "internal/config/typescript.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "internal/config/fields.hpp"

namespace qor::config {

namespace {

// "sinks.clickhouse" → "ConfigSinksClickhouse".
std::string TypeName(const std::string& path) {
  std::string out = "Config";
  bool up = true;
  for (char c : path) {
    if (c == '.' || c == '_') {
      up = true;
      continue;
    }
    out += up ? static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c) : c;
    up = false;
  }
  return out;
}

// One interface per section; nested ones are written before their parent.
class Writer {
 public:
  explicit Writer(std::string path) : path_(std::move(path)) {}

  void Field(const fields::Spec& s, const std::string&) { Add(s, "string"); }
  void Field(const fields::Spec& s, const int64_t&) { Add(s, "number"); }
  void Field(const fields::Spec& s, const bool&) { Add(s, "boolean"); }
  void Field(const fields::Spec& s, const std::vector<std::string>&) { Add(s, "string[]"); }
  // RFC 3339 text.
  void Field(const fields::Spec& s, const std::optional<Time>&) { Add(s, "string"); }
  // A free table; written as null when empty unless it is left out then.
  void Field(const fields::Spec& s, const AnyTable&) {
    Add(s, (s.flags & fields::kOmitEmpty) ? "Record<string, unknown>" : "Record<string, unknown> | null");
  }

  template <class S>
  void Section(const char* key, const S& section) {
    Writer sub(fields::JoinKey(path_, key));
    fields::Describe(sub, section);
    out_ += sub.Finish();
    body_ += fmt::format("  {}: {};\n", key, TypeName(sub.path_));
  }

  void Connectors(const char* key, const std::map<std::string, ConnectorConfig>&) {
    Writer sub(fields::JoinKey(path_, key));
    const ConnectorConfig entry{};
    fields::Describe(sub, entry);
    out_ += sub.Finish();
    body_ += fmt::format("  {}: Record<string, {}>;\n", key, TypeName(sub.path_));
  }

  std::string Finish() const { return out_ + fmt::format("export interface {} {{\n{}}}\n\n", TypeName(path_), body_); }

 private:
  void Add(const fields::Spec& s, const char* type) {
    body_ += fmt::format("  {}{}: {};\n", s.key, (s.flags & fields::kOmitEmpty) ? "?" : "", type);
  }

  std::string path_;
  std::string body_;
  std::string out_;
};

}  // namespace

std::string TypeScriptConfig() {
  const Config cfg = Defaults();
  Writer w("");
  fields::Describe(w, cfg);
  std::string text = w.Finish();
  text.pop_back();  // one line feed at the end
  return "// Generated from core/internal/config/fields.hpp by TypeScriptConfig(); do not edit.\n"
         "// The config package's test checks it is current; QOR_REGENERATE=1 makes the test rewrite it.\n\n" +
         text;
}

}  // namespace qor::config
