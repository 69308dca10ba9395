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

// {"type": "object", "properties": props} as text, laid out as DumpJSON
// does with indent (-1: one line), HTML characters left as they are.
inline std::string ObjectSchema(OrderedJson props, int indent) {
  OrderedJson s = OrderedJson::object();
  s["type"] = "object";
  s["properties"] = std::move(props);
  return DumpJSON(s, indent, false);
}

}  // namespace qor::webapi
