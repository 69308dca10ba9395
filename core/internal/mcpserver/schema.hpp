// The shape of a tool's input or output record, and the two things made from
// it: the JSON Schema a client sees, and the check of a JSON value against
// exactly that schema. Both walk the same tree, so what the schema promises
// and what the server accepts or returns cannot differ.
//
// Shapes are usually built from described records (record.hpp); a shape can
// also be written by hand for an output that another package already turns
// into JSON.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace qor::mcpserver {

enum class Type {
  kString,   // "string"; also moments, as RFC 3339 text
  kInteger,  // "integer", within 64 bits
  kNumber,   // "number"
  kBoolean,  // "boolean"
  kAny,      // any JSON value; no type in the schema
  kObject,   // any JSON object
  kList,     // "array" (or null) of Element
  kMap,      // "object" whose every member is an Element
  kRecord,   // "object" with exactly Fields
};

struct Field;

struct Shape {
  Type type = Type::kAny;
  std::shared_ptr<const Shape> element;  // kList, kMap
  std::vector<Field> fields;             // kRecord, in output order
};

struct Field {
  std::string key;
  std::string description;  // "" = none
  bool optional = false;    // not in "required"; left out of an output when empty
  Shape shape;
};

// The JSON Schema of a shape: a record is an object with its properties,
// "required" listing every member not marked optional, and no other property.
OrderedJson SchemaOf(const Shape& shape);

// Checks a value against SchemaOf(shape). The error names the place:
// `"tasks"[1]: want string, got number`, `unknown key "bogus"`,
// `missing key "group_by"`.
Status Check(const Shape& shape, const Json& value);
Status Check(const Shape& shape, const OrderedJson& value);

}  // namespace qor::mcpserver
