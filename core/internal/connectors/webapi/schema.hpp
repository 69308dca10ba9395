// The JSON Schema of an importer's extra: an object of typed members, each
// with its description.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "internal/base/json.hpp"

namespace qor::webapi {

// {"type": type, "description": description}; without a description when
// it is null.
inline OrderedJson SchemaProp(const char* type, const char* description) {
  OrderedJson p = OrderedJson::object();
  p["type"] = type;
  if (description != nullptr) p["description"] = description;
  return p;
}

enum class Layout {
  kOneLine,
  // Two-space indentation with each property on a line of its own, as a
  // reader of the source record scans it.
  kPropertyPerLine,
};

// {"type": "object", "properties": props} as text, HTML characters left as
// they are.
inline std::string ObjectSchema(const OrderedJson& props, Layout layout) {
  OrderedJson s = OrderedJson::object();
  s["type"] = "object";
  if (layout == Layout::kOneLine) {
    s["properties"] = props;
    return DumpJSON(s, -1, false);
  }
  auto member = [](const std::string& key, const OrderedJson& v) {
    std::string out = DumpJSON(OrderedJson(key), -1, false) + ": ";
    if (!v.is_object()) return out + DumpJSON(v, -1, false);
    out += "{";
    const char* sep = "";
    for (const auto& [k, inner] : v.items()) {
      out += sep + DumpJSON(OrderedJson(k), -1, false) + ": " + DumpJSON(inner, -1, false);
      sep = ", ";
    }
    return out + "}";
  };
  std::string out = "{\n  \"type\": \"object\",\n  \"properties\": {";
  const char* sep = "\n    ";
  for (const auto& [k, v] : props.items()) {
    out += sep + member(k, v);
    sep = ",\n    ";
  }
  return out + "\n  }\n}";
}

}  // namespace qor::webapi
