// Tool records described once. A record is a plain struct with a Describe
// function that names each member's key, description and whether it is
// optional; its shape (and so its JSON Schema), its strict decoding from
// arguments and its JSON form are walks over that one description:
//
//   struct RecentInput { std::string Source; int64_t Limit = 0; };
//   QOR_MCP_RECORD(RecentInput) {
//     v.Field({"source", "only observations from this source id", kOptional}, s.Source);
//     v.Field({"limit", "how many observations to return", kOptional}, s.Limit);
//   }
//
// Member types: std::string, int64_t (in outputs any integer type), double,
// bool, Time (RFC 3339 text in UTC), Json (any value), JsonObject (any
// object), std::vector<T>, std::map<std::string, T>, std::optional<T>, other
// described records, and AsJSON<T> (outputs only) for a value that another
// package already wrote as JSON: its shape is the described T's, and the
// server checks the value against it before it leaves.
// An optional member of an output is left out when it is empty (an empty
// text, list or map, an absent optional, a null value, the zero moment); other members are
// always written, lists as [] when empty.
//
// Describe is declared in namespace qor::mcpserver (or in the record's own
// namespace), where the walks find it, so records of other packages can be
// described here without touching them.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/base/json.hpp"
#include "internal/base/time.hpp"
#include "internal/mcpserver/schema.hpp"

namespace qor::mcpserver {

enum Flags : unsigned {
  kRequired = 0,
  kOptional = 1,
};

struct Spec {
  const char* key;
  const char* description = "";
  unsigned flags = kRequired;
};

// A member that holds any JSON object ({} by default).
struct JsonObject {
  Json value = Json::object();
};

// The JSON form of a T, made by T's own package, shaped as the described T.
template <class T>
struct AsJSON {
  OrderedJson value;
};

#define QOR_MCP_RECORD(T)                          \
  template <class V, class S>                      \
  requires std::same_as<std::remove_const_t<S>, T> \
  void Describe(V& v, S& s)

// A record without members.
struct NoMembers {};
QOR_MCP_RECORD(NoMembers) {
  (void)v;
  (void)s;
}

template <class T>
Shape ShapeOf();

// The walks. They live in this namespace so that unqualified Describe calls
// look here as well as in the record's namespace.
class ShapeWalk {
 public:
  template <class T>
  void Field(const Spec& spec, const T&) {
    fields.push_back({spec.key, spec.description, (spec.flags & kOptional) != 0, ShapeOf<T>()});
  }
  std::vector<mcpserver::Field> fields;
};

template <class T>
concept Described = requires(ShapeWalk& w, T& t) {
  Describe(w, t);
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsAsJSON : std::false_type {};
template <class T>
struct IsAsJSON<AsJSON<T>> : std::true_type {};
template <class T>
struct AsJSONOf;
template <class T>
struct AsJSONOf<AsJSON<T>> {
  using type = T;
};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

template <class T>
Shape ShapeOf() {
  if constexpr (std::same_as<T, std::string> || std::same_as<T, Time>) {
    return {Type::kString, nullptr, {}};
  } else if constexpr (std::same_as<T, bool>) {
    return {Type::kBoolean, nullptr, {}};
  } else if constexpr (Integer<T>) {
    return {Type::kInteger, nullptr, {}};
  } else if constexpr (std::same_as<T, double>) {
    return {Type::kNumber, nullptr, {}};
  } else if constexpr (std::same_as<T, Json>) {
    return {Type::kAny, nullptr, {}};
  } else if constexpr (std::same_as<T, JsonObject>) {
    return {Type::kObject, nullptr, {}};
  } else if constexpr (IsVector<T>::value) {
    return {Type::kList, std::make_shared<const Shape>(ShapeOf<typename T::value_type>()), {}};
  } else if constexpr (IsMap<T>::value) {
    return {Type::kMap, std::make_shared<const Shape>(ShapeOf<typename T::mapped_type>()), {}};
  } else if constexpr (IsOptional<T>::value) {
    return ShapeOf<typename T::value_type>();
  } else if constexpr (IsAsJSON<T>::value) {
    return ShapeOf<typename AsJSONOf<T>::type>();
  } else {
    static_assert(Described<T>, "a record member must be a supported type or a described record");
    ShapeWalk w;
    T sample{};
    Describe(w, sample);
    return {Type::kRecord, nullptr, std::move(w.fields)};
  }
}

// Decoding: the value has passed Check against ShapeOf<T>, so only the
// conversions are left.
template <class T>
void FromValue(const Json& j, T& out);

class DecodeWalk {
 public:
  explicit DecodeWalk(const Json& object) : object_(object) {}
  template <class T>
  void Field(const Spec& spec, T& member) {
    auto it = object_.find(spec.key);
    if (it != object_.end() && !it->is_null()) FromValue(*it, member);
  }

 private:
  const Json& object_;
};

template <class T>
void FromValue(const Json& j, T& out) {
  if constexpr (std::same_as<T, std::string> || std::same_as<T, bool>) {
    out = j.get<T>();
  } else if constexpr (std::same_as<T, int64_t>) {
    out = j.is_number_float() ? static_cast<int64_t>(j.get<double>()) : j.get<int64_t>();
  } else if constexpr (Integer<T> || IsAsJSON<T>::value) {
    // The check covers 64 bits only, and JSON made elsewhere is for outputs.
    static_assert(!sizeof(T), "an input member must be int64_t, not a narrower integer or AsJSON");
  } else if constexpr (std::same_as<T, double>) {
    out = j.get<double>();
  } else if constexpr (std::same_as<T, Time>) {
    auto t = Time::Parse(j.get<std::string>());
    out = t ? *t : Time();
  } else if constexpr (std::same_as<T, Json>) {
    out = j;
  } else if constexpr (std::same_as<T, JsonObject>) {
    out.value = j;
  } else if constexpr (IsVector<T>::value) {
    out.clear();
    if (j.is_null()) return;
    for (const Json& e : j) FromValue(e, out.emplace_back());
  } else if constexpr (IsMap<T>::value) {
    out.clear();
    for (auto it = j.begin(); it != j.end(); ++it) FromValue(it.value(), out[it.key()]);
  } else if constexpr (IsOptional<T>::value) {
    FromValue(j, out.emplace());
  } else {
    DecodeWalk w(j);
    Describe(w, out);
  }
}

// Encoding.
template <class T>
OrderedJson ToValue(const T& v);

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::same_as<T, std::string> || IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::same_as<T, Json>) {
    return v.is_null();
  } else if constexpr (std::same_as<T, Time>) {
    return v.IsZero();
  } else {
    return false;
  }
}

class EncodeWalk {
 public:
  template <class T>
  void Field(const Spec& spec, const T& member) {
    if ((spec.flags & kOptional) != 0 && IsEmpty(member)) return;
    out[spec.key] = ToValue(member);
  }
  OrderedJson out = OrderedJson::object();
};

template <class T>
OrderedJson ToValue(const T& v) {
  if constexpr (std::same_as<T, std::string> || std::same_as<T, bool> || Integer<T> ||
                std::same_as<T, double>) {
    return v;
  } else if constexpr (IsAsJSON<T>::value) {
    return v.value;
  } else if constexpr (std::same_as<T, Time>) {
    return v.Format();
  } else if constexpr (std::same_as<T, Json>) {
    return OrderedJson(v);
  } else if constexpr (std::same_as<T, JsonObject>) {
    return v.value.is_object() ? OrderedJson(v.value) : OrderedJson::object();
  } else if constexpr (IsVector<T>::value) {
    OrderedJson a = OrderedJson::array();
    for (const auto& e : v) a.push_back(ToValue(e));
    return a;
  } else if constexpr (IsMap<T>::value) {
    OrderedJson o = OrderedJson::object();
    for (const auto& [k, e] : v) o[k] = ToValue(e);
    return o;
  } else if constexpr (IsOptional<T>::value) {
    return v ? ToValue(*v) : OrderedJson(nullptr);
  } else {
    EncodeWalk w;
    Describe(w, v);
    return std::move(w.out);
  }
}

}  // namespace qor::mcpserver
