// Reading members of a service's JSON answer into a connector's records.
// An absent or null member leaves the target as it was; a member of another
// type fails the answer with the decoder's text ("json: cannot unmarshal
// <type> into field "<key>" of type <want>"), as the answer is then not what
// was asked for.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace qor::webapi {

inline Status ReadString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return OK();
  if (!it->is_string()) return Fail(JSONTypeError(*it, key, "string"));
  out = it->get<std::string>();
  return OK();
}

inline Status ReadInt(const Json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return OK();
  if (it->is_number_integer() && (!it->is_number_unsigned() || it->get<uint64_t>() <= INT64_MAX)) {
    out = it->get<int64_t>();
    return OK();
  }
  return Fail(JSONTypeError(*it, key, "int64"));
}

inline Status ReadBool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return OK();
  if (!it->is_boolean()) return Fail(JSONTypeError(*it, key, "bool"));
  out = it->get<bool>();
  return OK();
}

// The member as an object, or null when absent or null.
inline Result<const Json*> ReadObject(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_object()) return Fail(JSONTypeError(*it, key, "object"));
  return &*it;
}

// The member as a list, or null when absent or null.
inline Result<const Json*> ReadList(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_array()) return Fail(JSONTypeError(*it, key, "array"));
  return &*it;
}

// Calls read with each element of a list of objects (a null element as an
// empty object); another element fails with the list's key.
template <typename F>
Status EachObject(const Json* list, const char* key, F&& read) {
  if (list == nullptr) return OK();
  static const Json kEmpty = Json::object();
  for (const Json& item : *list) {
    if (!item.is_null() && !item.is_object()) return Fail(JSONTypeError(item, key, "object"));
    QOR_RETURN_IF_ERROR(read(item.is_null() ? kEmpty : item));
  }
  return OK();
}

// A path segment with everything outside the unreserved characters and
// "$&+:=@" escaped, so a "/" inside cannot open another segment.
inline std::string EscapeSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+:=@").find(c) != std::string_view::npos;
    if (keep) {
      out += c;
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace qor::webapi
