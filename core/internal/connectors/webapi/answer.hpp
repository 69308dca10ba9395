// Reading members of a service's JSON answer into a connector's records.
// An absent or null member leaves the target as it was; a member of another
// type fails the answer with the decoder's text ("json: cannot unmarshal
// <type> into field "<key>" of type <want>"), as the answer is then not what
// was asked for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/time.hpp"
#include "internal/connectors/webapi/webapi.hpp"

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

// An item without a time (absent, null or an empty text) is this item's
// error too: read as the zero moment it would lie before every window, be
// dropped without a word and, in a newest-first feed, end the paging.
inline Error NoItemTime(const char* key) { return Errorf("{}: no time", key); }

// An item's own time, read apart from the rest of the answer: a member of
// another type, a text that is no RFC 3339 time, a moment outside what a
// Time holds or no time at all is this item's error (for Event::Unreadable),
// so that the other items still read.
inline Result<Time> ItemTime(const Json& obj, const char* key) {
  std::string text;
  QOR_RETURN_IF_ERROR(ReadString(obj, key, text));
  if (text.empty()) return Fail(NoItemTime(key));
  auto t = Time::ParseMoment(text);
  if (!t) return Fail(Wrap(t.error(), "{}", key));
  return *t;
}

// The same for a time in Unix milliseconds.
inline Result<Time> ItemMillis(const Json& obj, const char* key) {
  int64_t ms = 0;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Fail(NoItemTime(key));
  QOR_RETURN_IF_ERROR(ReadInt(obj, key, ms));
  auto t = Time::FromUnixMilli(ms);
  if (!t) return Fail(Wrap(t.error(), "{}", key));
  return *t;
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

// A decoder of an answer that is a list (null: an empty one), each element
// read by read (a Result<T> of a Json) into out; another answer fails with
// key and want.
template <typename T, typename F>
Decoder ListInto(std::vector<T>& out, const char* key, const char* want, F read) {
  return [&out, key, want, read](const Json& answer) -> Status {
    if (answer.is_null()) return OK();
    if (!answer.is_array()) return Fail(JSONTypeError(answer, key, want));
    for (const Json& item : answer) {
      QOR_ASSIGN_OR_RETURN(T e, read(item));
      out.push_back(std::move(e));
    }
    return OK();
  };
}

}  // namespace qor::webapi
