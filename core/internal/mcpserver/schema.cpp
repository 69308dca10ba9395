/*
 * Turns a Shape tree into the JSON Schema a client sees, and checks JSON values against that same
 * tree. SchemaOfType and CheckAt switch on the same Type cases and recurse through element and
 * fields in the same way, so a schema and its check stay matched. CheckAt is a template, so it
 * handles both Json and OrderedJson. It builds a path text as it descends and returns the first
 * failure found. For kList and kMap, element must be set, because both walks dereference it.
 */
#include "internal/mcpserver/schema.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "internal/base/text.hpp"

namespace qor::mcpserver {
namespace {

// kAny produces an empty schema object, which accepts any value.
OrderedJson SchemaOfType(const Shape& shape) {
  OrderedJson s = OrderedJson::object();
  switch (shape.type) {
    case Type::kString:
      s["type"] = "string";
      break;
    case Type::kInteger:
      s["type"] = "integer";
      break;
    case Type::kNumber:
      s["type"] = "number";
      break;
    case Type::kBoolean:
      s["type"] = "boolean";
      break;
    case Type::kAny:
      break;
    case Type::kObject:
      s["type"] = "object";
      break;
    case Type::kList:
      // A list also admits null, matching CheckAt, which returns OK for a null list.
      s["type"] = OrderedJson::array({"null", "array"});
      s["items"] = SchemaOf(*shape.element);
      break;
    case Type::kMap:
      s["type"] = "object";
      s["additionalProperties"] = SchemaOf(*shape.element);
      break;
    // Properties follow field order, since OrderedJson keeps insertion order. "required" is left
    // out when every field is optional, and additionalProperties false matches CheckAt's
    // unknown-key refusal.
    case Type::kRecord: {
      s["type"] = "object";
      OrderedJson props = OrderedJson::object();
      OrderedJson required = OrderedJson::array();
      for (const Field& f : shape.fields) {
        OrderedJson p = SchemaOf(f.shape);
        if (!f.description.empty()) p["description"] = f.description;
        props[f.key] = std::move(p);
        if (!f.optional) required.push_back(f.key);
      }
      s["properties"] = std::move(props);
      if (!required.empty()) s["required"] = std::move(required);
      s["additionalProperties"] = false;
      break;
    }
  }
  return s;
}

// A place inside the checked value, for error texts.
std::string Member(const std::string& path, const std::string& key) {
  // A top-level key appears quoted alone, as "group_by"; nested keys are joined with dots after
  // the parent path.
  return path.empty() ? Quote(key) : path + "." + Quote(key);
}

template <class J>
std::string TypeName(const J& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  // Signed and unsigned JSON integers both report as "integer"; only floats report as "number".
  if (v.is_number_integer() || v.is_number_unsigned()) return "integer";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "binary";
}

template <class J>
bool IsInteger(const J& v) {
  // An unsigned value above INT64_MAX, such as 2^63, fails even though it is an integer in JSON.
  if (v.is_number_unsigned())
    return v.template get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max());
  if (v.is_number_integer()) return true;
  // A float counts when it is whole and within int64: 3.0 passes, while 2.5 and 1e19 do not.
  if (v.is_number_float()) {
    double d = v.template get<double>();
    // 2^63 itself does not fit; every double below it that is whole does.
    return std::isfinite(d) && std::floor(d) == d && d >= -9223372036854775808.0 &&
           d < 9223372036854775808.0;
  }
  return false;
}

template <class J>
Status CheckAt(const Shape& shape, const J& v, const std::string& path) {
  // A message with a path gets it as a prefix, as in `"tasks": want array, got string`.
  auto want = [&](std::string_view type) {
    return Fail(
        fmt::format("{}want {}, got {}", path.empty() ? "" : path + ": ", type, TypeName(v)));
  };
  switch (shape.type) {
    case Type::kString:
      return v.is_string() ? OK() : want("string");
    case Type::kInteger:
      if (IsInteger(v)) return OK();
      // A number that fails IsInteger (a fraction, or beyond int64) gets its own message, rather
      // than the generic want text.
      if (v.is_number())
        return Fail(
            fmt::format("{}want an integer within 64 bits", path.empty() ? "" : path + ": "));
      return want("integer");
    case Type::kNumber:
      return v.is_number() ? OK() : want("number");
    case Type::kBoolean:
      return v.is_boolean() ? OK() : want("boolean");
    case Type::kAny:
      return v.is_binary() ? want("a JSON value") : OK();
    case Type::kObject:
      return v.is_object() ? OK() : want("object");
    case Type::kList: {
      if (v.is_null()) return OK();
      if (!v.is_array()) return want("array");
      // Element paths append the index to the parent, as in `"tasks"[1]`.
      for (size_t i = 0; i < v.size(); ++i) {
        QOR_RETURN_IF_ERROR(CheckAt(*shape.element, v[i], fmt::format("{}[{}]", path, i)));
      }
      return OK();
    }
    case Type::kMap: {
      if (!v.is_object()) return want("object");
      for (auto it = v.begin(); it != v.end(); ++it) {
        QOR_RETURN_IF_ERROR(CheckAt(*shape.element, it.value(), Member(path, it.key())));
      }
      return OK();
    }
    case Type::kRecord: {
      if (!v.is_object()) return want("object");
      // Unknown keys are checked before missing ones, so an object that has both is reported for
      // the unknown key.
      for (auto it = v.begin(); it != v.end(); ++it) {
        bool known = false;
        for (const Field& f : shape.fields) known = known || f.key == it.key();
        if (!known) return Fail("unknown key " + Member(path, it.key()));
      }
      // Fields are checked in declared order; the first missing required key, or the first member
      // with a bad value, ends the check.
      for (const Field& f : shape.fields) {
        auto it = v.find(f.key);
        if (it == v.end()) {
          if (f.optional) continue;
          return Fail("missing key " + Member(path, f.key));
        }
        QOR_RETURN_IF_ERROR(CheckAt(f.shape, *it, Member(path, f.key)));
      }
      return OK();
    }
  }
  return OK();
}

}  // namespace

OrderedJson SchemaOf(const Shape& shape) { return SchemaOfType(shape); }

// Checking starts with an empty path, so errors at the top level carry no prefix.
Status Check(const Shape& shape, const Json& value) { return CheckAt(shape, value, ""); }
Status Check(const Shape& shape, const OrderedJson& value) { return CheckAt(shape, value, ""); }

}  // namespace qor::mcpserver
