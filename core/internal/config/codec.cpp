// TOML and JSON forms of the configuration, the environment walk and the
// secret walk: each a visitor over the field table in fields.hpp.
#include "internal/config/codec.hpp"

#include <time.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/config/fields.hpp"

namespace qor::config {

using fields::JoinKey;
using fields::Spec;

namespace {

// Rounds the quotient toward negative infinity, not toward zero. The plain quotient is lowered by
// one when the remainder is nonzero and the operands' signs differ. For example, FloorDiv(-7, 2)
// gives -3 - 1 = -4, while FloorDiv(7, 2) stays 3.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Turns a TOML date-time into a Time. A value with an offset is turned into UTC arithmetically. A
// value without one goes through mktime in the process's local zone. Returns nullopt when either
// path cannot give a Time.
std::optional<Time> TimeFromToml(const toml::date_time& dt) {
  const int64_t days = DaysFromCivil(dt.date.year, dt.date.month, dt.date.day);
  const int64_t secs_of_day = dt.time.hour * 3600 + dt.time.minute * 60 + dt.time.second;
  if (dt.offset) {
    // The offset is subtracted to reach UTC. For example, 01:00 at +01:00 is 3600 - 60*60 = 0
    // seconds into the day, which is midnight UTC.
    int64_t sec = days * 86400 + secs_of_day - int64_t{dt.offset->minutes} * 60;
    auto t = Time::FromUnix(sec, dt.time.nanosecond);
    if (!t) return std::nullopt;
    return *t;
  }
  // A local date-time is read in the local zone.
  struct tm tm{};
  tm.tm_year = dt.date.year - 1900;
  tm.tm_mon = dt.date.month - 1;
  tm.tm_mday = dt.date.day;
  tm.tm_hour = dt.time.hour;
  tm.tm_min = dt.time.minute;
  tm.tm_sec = dt.time.second;
  // A value of -1 lets mktime decide whether daylight saving time applies to that local instant.
  tm.tm_isdst = -1;
  time_t t = ::mktime(&tm);
  // mktime returns -1 both on failure and for a real instant late in 1969. A -1 is therefore only
  // treated as failure when the normalised year is not 1969.
  if (t == static_cast<time_t>(-1) && tm.tm_year != 69) return std::nullopt;
  auto local = Time::FromUnix(t, dt.time.nanosecond);
  if (!local) return std::nullopt;
  return *local;
}

// Writes a Time as a TOML date-time with a zero offset, that is, in UTC. Floor division keeps the
// nanosecond part and the second of the day non-negative for instants before 1970. For example, ns
// = -1 gives sec = -1 and nano = 999999999, then days = -1 and sod = 86399, which is 1969-12-31
// 23:59:59.999999999.
Result<toml::date_time> TimeToToml(Time t) {
  const int64_t ns = t.UnixNano();
  const int64_t sec = FloorDiv(ns, 1'000'000'000);
  const int64_t nano = ns - sec * 1'000'000'000;
  const int64_t days = FloorDiv(sec, 86400);
  const int64_t sod = sec - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  // Years outside 0 to 9999 are refused, since the year is narrowed to uint16_t and written as
  // TOML's four-digit year.
  if (y < 0 || y > 9999) return Fail(Errorf("time {} is outside the years 0 to 9999", t.Format()));
  return toml::date_time{
      toml::date{static_cast<uint16_t>(y), static_cast<uint8_t>(m), static_cast<uint8_t>(d)},
      toml::time{static_cast<uint8_t>(sod / 3600), static_cast<uint8_t>(sod / 60 % 60),
                 static_cast<uint8_t>(sod % 60), static_cast<uint32_t>(nano)},
      toml::time_offset{}};
}

// ---- TOML values of any type <-> JSON ----

std::string TomlTypeName(toml::node_type t) {
  // Uses the library's stream operator for node_type, so the names match the library's own
  // wording.
  std::ostringstream os;
  os << t;
  return os.str();
}

template <class T>
std::string TomlText(const T& v) {
  // Streams the value through the library's operator, so dates and times come out in TOML/RFC 3339
  // form.
  std::ostringstream os;
  os << v;
  return os.str();
}

// Recursively converts any TOML node to JSON, keeping table and array structure. A node type not
// listed becomes JSON null.
Json AnyFromToml(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: {
      Json obj = Json::object();
      for (const auto& [k, v] : *node.as_table()) obj[std::string(k.str())] = AnyFromToml(v);
      return obj;
    }
    case toml::node_type::array: {
      Json arr = Json::array();
      for (const auto& v : *node.as_array()) arr.push_back(AnyFromToml(v));
      return arr;
    }
    case toml::node_type::string:
      return node.as_string()->get();
    case toml::node_type::integer:
      return node.as_integer()->get();
    case toml::node_type::floating_point:
      return node.as_floating_point()->get();
    case toml::node_type::boolean:
      return node.as_boolean()->get();
    // Dates and times become their RFC 3339 text.
    case toml::node_type::date:
      return TomlText(node.as_date()->get());
    case toml::node_type::time:
      return TomlText(node.as_time()->get());
    case toml::node_type::date_time:
      return TomlText(node.as_date_time()->get());
    default:
      return nullptr;
  }
}

// The key is used only to name the offending path in the error text.
Status CheckUTF8(std::string_view s, const std::string& key) {
  if (!ValidUTF8(s)) return Fail(Errorf("{}: text is not valid UTF-8", key));
  return OK();
}

// These forward declarations are needed because NodeFromJson, AppendJson and TableFromJson call
// each other recursively for nested arrays and objects.
Result<toml::table> TableFromJson(const Json& obj, const std::string& key);
Status AppendJson(const Json& v, const std::string& key, toml::array& arr);

// Gives put the TOML form of a JSON value; null cannot be written.
template <class Put>
Status NodeFromJson(const Json& v, const std::string& key, Put&& put) {
  // put receives the converted node on success. It is not called for any failing value, and it is
  // not called for a failing array or object at all, so a partly built list or table is never
  // stored. Callers decide where the node lands: appended to an array, or inserted under a table
  // key.
  switch (v.type()) {
    case Json::value_t::boolean:
      put(v.get<bool>());
      return OK();
    case Json::value_t::number_integer:
      put(v.get<int64_t>());
      return OK();
    case Json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      // TOML integers are signed 64-bit. An unsigned JSON value above INT64_MAX, such as
      // 9223372036854775808, is refused rather than wrapped.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Fail(Errorf("{}: integer {} is too large for TOML", key, u));
      }
      put(static_cast<int64_t>(u));
      return OK();
    }
    case Json::value_t::number_float:
      put(v.get<double>());
      return OK();
    case Json::value_t::string:
      QOR_RETURN_IF_ERROR(CheckUTF8(v.get_ref<const std::string&>(), key));
      put(v.get<std::string>());
      return OK();
    case Json::value_t::array: {
      toml::array arr;
      for (const auto& e : v) {
        // Inside a list, a null is an error. Inside a table, TableFromJson drops a null member
        // silently instead.
        if (e.is_null()) return Fail(Errorf("{}: a list holding null cannot be written", key));
        QOR_RETURN_IF_ERROR(AppendJson(e, key, arr));
      }
      put(std::move(arr));
      return OK();
    }
    case Json::value_t::object: {
      QOR_ASSIGN_OR_RETURN(toml::table tbl, TableFromJson(v, key));
      put(std::move(tbl));
      return OK();
    }
    default:
      // null reaches here only from a top-level value, because both the list and table paths
      // filter nulls out first.
      return Fail(Errorf("{}: a {} value cannot be written", key, JSONTypeName(v)));
  }
}

Status AppendJson(const Json& v, const std::string& key, toml::array& arr) {
  return NodeFromJson(v, key, [&arr](auto&& n) { arr.push_back(std::move(n)); });
}

// Members holding null are left out: TOML has no null.
Result<toml::table> TableFromJson(const Json& obj, const std::string& key) {
  toml::table out;
  // A non-object fails with an error; it is never converted to an empty table.
  if (!obj.is_object()) return Fail(Errorf("{}: want a table, have {}", key, JSONTypeName(obj)));
  for (const auto& [k, v] : obj.items()) {
    if (v.is_null()) continue;
    std::string sub = JoinKey(key, k);
    // Keys are checked as well as values, and the error names the full dotted path of the member.
    QOR_RETURN_IF_ERROR(CheckUTF8(k, sub));
    const std::string& name = k;
    QOR_RETURN_IF_ERROR(
        NodeFromJson(v, sub, [&out, &name](auto&& n) { out.insert_or_assign(name, std::move(n)); }));
  }
  return out;
}

// ---- TOML decoding ----

class TomlDecoder {
 public:
  TomlDecoder(const toml::table& table, std::string prefix, std::optional<Error>& err)
      : table_(table), prefix_(std::move(prefix)), err_(err) {}

  // Each Field overwrites out only when the key is present and of the right type. A missing key
  // keeps the value already in the record, so decoding lays the file over existing settings.
  void Field(const Spec& spec, std::string& out) {
    if (const toml::node* n = Find(spec.key)) {
      if (const auto* s = n->as_string()) {
        out = s->get();
      } else {
        TypeError(spec.key, *n, "string");
      }
    }
  }
  void Field(const Spec& spec, int64_t& out) {
    if (const toml::node* n = Find(spec.key)) {
      if (const auto* i = n->as_integer()) {
        out = i->get();
      } else {
        TypeError(spec.key, *n, "integer");
      }
    }
  }
  void Field(const Spec& spec, bool& out) {
    if (const toml::node* n = Find(spec.key)) {
      if (const auto* b = n->as_boolean()) {
        out = b->get();
      } else {
        TypeError(spec.key, *n, "boolean");
      }
    }
  }
  // The strings are gathered into a temporary list first. A non-string element stops with an error
  // and leaves out untouched.
  void Field(const Spec& spec, std::vector<std::string>& out) {
    const toml::node* n = Find(spec.key);
    if (!n) return;
    const auto* arr = n->as_array();
    if (!arr) return TypeError(spec.key, *n, "array");
    std::vector<std::string> list;
    for (const auto& e : *arr) {
      const auto* s = e.as_string();
      if (!s) return TypeError(spec.key, e, "string");
      list.push_back(s->get());
    }
    out = std::move(list);
  }
  void Field(const Spec& spec, std::optional<Time>& out) {
    const toml::node* n = Find(spec.key);
    if (!n) return;
    // Only a full date-time is accepted, with or without an offset. A bare date or bare time is a
    // type error.
    const auto* dt = n->as_date_time();
    if (!dt) return TypeError(spec.key, *n, "date-time");
    auto t = TimeFromToml(dt->get());
    if (!t) return Problem(*n, fmt::format("{}: the local time cannot be read", JoinKey(prefix_, spec.key)));
    out = *t;
  }
  void Field(const Spec& spec, AnyTable& out) {
    const toml::node* n = Find(spec.key);
    if (!n) return;
    if (!n->is_table()) return TypeError(spec.key, *n, "table");
    // The whole table replaces out. This differs from JSON decoding, which merges members into the
    // existing table.
    out = AnyTable::Of(AnyFromToml(*n));
  }

  template <class S>
  void Section(const char* key, S& section) {
    const toml::node* n = Find(key);
    if (!n) return;
    const auto* t = n->as_table();
    if (!t) return TypeError(key, *n, "table");
    // The nested decoder extends the key prefix for error messages and shares err_, so the first
    // error anywhere stops every decoder.
    TomlDecoder sub(*t, JoinKey(prefix_, key), err_);
    fields::Describe(sub, section);
  }

  // An entry updates the one of its id (keys it leaves out keep their
  // values) or adds a new one from zero values.
  void Connectors(const char* key, std::map<std::string, ConnectorConfig>& map) {
    const toml::node* n = Find(key);
    if (!n) return;
    const auto* t = n->as_table();
    if (!t) return TypeError(key, *n, "table");
    const std::string path = JoinKey(prefix_, key);
    // Stops at the first error, including one raised while decoding an earlier entry.
    for (const auto& [id, node] : *t) {
      if (err_) return;
      const auto* entry = node.as_table();
      if (!entry) {
        return Problem(node, fmt::format("{}: want table, found {}", JoinKey(path, id.str()),
                                         TomlTypeName(node.type())));
      }
      TomlDecoder sub(*entry, JoinKey(path, id.str()), err_);
      // map[] makes an empty entry for a new id. For an existing id, Describe updates only the
      // keys this entry names.
      fields::Describe(sub, map[std::string(id.str())]);
    }
  }

 private:
  // Returns null once an error is recorded. This turns every later Field, Section and Connectors
  // call into a no-op, so only the first problem is reported.
  const toml::node* Find(std::string_view key) const {
    if (err_) return nullptr;
    return table_.get(key);
  }
  void TypeError(std::string_view key, const toml::node& n, std::string_view want) {
    Problem(n, fmt::format("{}: want {}, found {}", JoinKey(prefix_, key), want, TomlTypeName(n.type())));
  }
  // The line number is prefixed only when the node carries a source position, that is, when line >
  // 0. A later problem never replaces an earlier one.
  void Problem(const toml::node& n, std::string text) {
    if (err_) return;
    const auto& src = n.source();
    if (src.begin.line > 0) text = fmt::format("line {}: {}", src.begin.line, text);
    err_ = Error(std::move(text));
  }

  const toml::table& table_;
  std::string prefix_;
  std::optional<Error>& err_;
};

// ---- TOML encoding ----

class TomlEncoder {
 public:
  TomlEncoder(toml::table& out, std::string prefix, std::optional<Error>& err)
      : out_(out), prefix_(std::move(prefix)), err_(err) {}

  // A string that is not valid UTF-8 records an error and writes nothing for the field.
  void Field(const Spec& spec, const std::string& v) {
    if (Skip(spec, v)) return;
    if (auto st = CheckUTF8(v, JoinKey(prefix_, spec.key)); !st) return SetError(st.error());
    out_.insert_or_assign(spec.key, v);
  }
  void Field(const Spec& spec, const int64_t& v) {
    if (!Skip(spec, v)) out_.insert_or_assign(spec.key, v);
  }
  void Field(const Spec& spec, const bool& v) {
    if (!Skip(spec, v)) out_.insert_or_assign(spec.key, v);
  }
  void Field(const Spec& spec, const std::vector<std::string>& v) {
    if (Skip(spec, v)) return;
    toml::array arr;
    for (const auto& s : v) {
      if (auto st = CheckUTF8(s, JoinKey(prefix_, spec.key)); !st) return SetError(st.error());
      arr.push_back(s);
    }
    out_.insert_or_assign(spec.key, std::move(arr));
  }
  void Field(const Spec& spec, const std::optional<Time>& v) {
    // An empty optional has no TOML form and writes nothing, whatever the field's flags are.
    if (Skip(spec, v) || !v) return;
    auto dt = TimeToToml(*v);
    if (!dt) return SetError(Wrap(dt.error(), "{}", JoinKey(prefix_, spec.key)));
    out_.insert_or_assign(spec.key, *dt);
  }
  // An absent table has no TOML form and is left out.
  void Field(const Spec& spec, const AnyTable& v) {
    if (Skip(spec, v) || v.Absent()) return;
    auto t = TableFromJson(v.Get(), JoinKey(prefix_, spec.key));
    if (!t) return SetError(t.error());
    out_.insert_or_assign(spec.key, std::move(*t));
  }

  // The sub-table is inserted even when all of its fields were omitted. WriteTable then emits a
  // bare header, which reads back as an empty table.
  template <class S>
  void Section(const char* key, const S& section) {
    if (err_) return;
    toml::table sub;
    TomlEncoder enc(sub, JoinKey(prefix_, key), err_);
    fields::Describe(enc, section);
    out_.insert_or_assign(key, std::move(sub));
  }

  // Each connector id is checked for UTF-8 before its entry is encoded under connectors.<id>.
  void Connectors(const char* key, const std::map<std::string, ConnectorConfig>& map) {
    if (err_) return;
    toml::table all;
    const std::string path = JoinKey(prefix_, key);
    for (const auto& [id, entry] : map) {
      std::string sub_path = JoinKey(path, id);
      if (auto st = CheckUTF8(id, sub_path); !st) return SetError(st.error());
      toml::table sub;
      TomlEncoder enc(sub, sub_path, err_);
      fields::Describe(enc, entry);
      all.insert_or_assign(id, std::move(sub));
    }
    out_.insert_or_assign(key, std::move(all));
  }

 private:
  template <class T>
  bool Skip(const Spec& spec, const T& v) const {
    return err_ || ((spec.flags & fields::kOmitEmpty) && fields::IsEmpty(v));
  }
  // Keeps only the first error, matching the decoder's rule.
  void SetError(Error e) {
    if (!err_) err_ = std::move(e);
  }

  toml::table& out_;
  std::string prefix_;
  std::optional<Error>& err_;
};

// ---- TOML text ----
//
// The text is written here rather than by the library's formatter, which
// leaves keys holding "'", a tab or a line break unquoted: the file it wrote
// could not be read back.

// A bare key: ASCII letters, digits, "_" and "-", at least one.
bool BareKey(std::string_view k) {
  // An empty key is not bare; WriteKey writes it as "".
  if (k.empty()) return false;
  for (unsigned char c : k) {
    // The c < 0x80 test keeps locale-dependent letters above ASCII out of bare keys.
    if (!(std::isalnum(c) && c < 0x80) && c != '_' && c != '-') return false;
  }
  return true;
}

// A basic string: quotes, backslashes and control characters escaped, the
// rest (valid UTF-8, checked before) as it is.
void WriteBasicString(std::string_view s, std::string& out) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Any key that is not bare is quoted. For example, a key "a.b" is written as "a.b" in quotes, so
// it is not read back as a dotted key naming a nested table.
void WriteKey(std::string_view k, std::string& out) {
  if (BareKey(k)) {
    out += k;
  } else {
    WriteBasicString(k, out);
  }
}

// The shortest text that reads back as the same double, in TOML's float
// syntax (a bare "1" would read back as an integer).
std::string FloatText(double d) {
  // fmt's default format gives the shortest text that reads back as the same double.
  std::string t = fmt::format("{}", d);
  // A float such as 1.0 formats as "1", which TOML would read as an integer, so ".0" is added.
  // Text with an exponent, such as 1e+20, is left alone. So are "nan" and "inf", which the 'n' in
  // the set catches.
  if (t.find_first_of(".eEn") == std::string::npos) t += ".0";
  return t;
}

// This forward declaration is needed because inline tables and arrays nest through each other.
void WriteInline(const toml::node& n, std::string& out);

// Writes "{ a = 1, b = 2 }" on one line. An empty table is written as "{}".
void WriteInlineTable(const toml::table& t, std::string& out) {
  if (t.empty()) {
    out += "{}";
    return;
  }
  out += "{ ";
  bool first = true;
  for (const auto& [k, v] : t) {
    if (!first) out += ", ";
    first = false;
    WriteKey(k.str(), out);
    out += " = ";
    WriteInline(v, out);
  }
  out += " }";
}

// Writes any value as one-line TOML, recursing into arrays and tables. A node type not listed
// writes nothing.
void WriteInline(const toml::node& n, std::string& out) {
  switch (n.type()) {
    case toml::node_type::string: WriteBasicString(n.as_string()->get(), out); break;
    case toml::node_type::integer: out += fmt::format("{}", n.as_integer()->get()); break;
    case toml::node_type::floating_point: out += FloatText(n.as_floating_point()->get()); break;
    case toml::node_type::boolean: out += n.as_boolean()->get() ? "true" : "false"; break;
    case toml::node_type::date_time: out += TomlText(n.as_date_time()->get()); break;
    case toml::node_type::date: out += TomlText(n.as_date()->get()); break;
    case toml::node_type::time: out += TomlText(n.as_time()->get()); break;
    case toml::node_type::table: WriteInlineTable(*n.as_table(), out); break;
    case toml::node_type::array: {
      out += "[";
      bool first = true;
      for (const auto& e : *n.as_array()) {
        out += first ? "" : ", ";
        first = false;
        WriteInline(e, out);
      }
      out += "]";
      break;
    }
    default: break;
  }
}

// The values of t under its header, then each table inside it under its own
// header. A table holding only tables needs no header of its own.
void WriteTable(const toml::table& t, const std::string& header, std::string& out) {
  bool has_values = false;
  for (const auto& [k, v] : t) has_values |= !v.is_table();
  // A section with values, or an empty section, gets a header. A table holding only tables gets
  // none, since its subtables' dotted headers imply it.
  if (!header.empty() && (has_values || t.empty())) {
    // A blank line separates sections but is never placed at the start of the text.
    if (!out.empty()) out += '\n';
    out += "[" + header + "]\n";
  }
  for (const auto& [k, v] : t) {
    if (v.is_table()) continue;
    WriteKey(k.str(), out);
    out += " = ";
    std::string value;
    WriteInline(v, value);
    // Only the inline text's length decides the layout. A list over 80 characters is written one
    // entry per line with trailing commas, which TOML accepts.
    if (v.is_array() && value.size() > 80) {
      // A long list one entry a line, easier to edit by hand.
      out += "[\n";
      for (const auto& e : *v.as_array()) {
        out += "  ";
        WriteInline(e, out);
        out += ",\n";
      }
      out += "]";
    } else {
      out += value;
    }
    out += '\n';
  }
  // Subtables come after every plain value. In TOML, a value written after a sub-header would
  // belong to that subtable instead.
  for (const auto& [k, v] : t) {
    if (!v.is_table()) continue;
    // For example, header connectors and key "my id" give the header connectors."my id".
    std::string sub = header;
    if (!sub.empty()) sub += '.';
    WriteKey(k.str(), sub);
    WriteTable(*v.as_table(), sub, out);
  }
}

// ---- JSON encoding ----

class JsonEncoder {
 public:
  // Fills an OrderedJson, so members keep the order in which the field table describes them.
  explicit JsonEncoder(OrderedJson& out) : out_(out) {}

  void Field(const Spec& spec, const std::string& v) { Put(spec, v, v); }
  void Field(const Spec& spec, const int64_t& v) { Put(spec, v, v); }
  void Field(const Spec& spec, const bool& v) { Put(spec, v, v); }
  void Field(const Spec& spec, const std::vector<std::string>& v) { Put(spec, v, OrderedJson(v)); }
  void Field(const Spec& spec, const std::optional<Time>& v) {
    // A set time is written as its Format text. An unset time is written as null unless kOmitEmpty
    // drops it.
    Put(spec, v, v ? OrderedJson(v->Format()) : OrderedJson(nullptr));
  }
  // An absent table is written as null, a present one as an object.
  void Field(const Spec& spec, const AnyTable& v) {
    Put(spec, v, v.Absent() ? OrderedJson(nullptr) : OrderedJson(v.Get()));
  }

  template <class S>
  void Section(const char* key, const S& section) {
    // Sections are always written as objects, even when every field inside was omitted.
    OrderedJson sub = OrderedJson::object();
    JsonEncoder enc(sub);
    fields::Describe(enc, section);
    out_[key] = std::move(sub);
  }

  void Connectors(const char* key, const std::map<std::string, ConnectorConfig>& map) {
    OrderedJson all = OrderedJson::object();
    for (const auto& [id, entry] : map) {
      OrderedJson sub = OrderedJson::object();
      JsonEncoder enc(sub);
      fields::Describe(enc, entry);
      all[id] = std::move(sub);
    }
    out_[key] = std::move(all);
  }

 private:
  template <class T>
  void Put(const Spec& spec, const T& field, OrderedJson value) {
    if ((spec.flags & fields::kOmitEmpty) && fields::IsEmpty(field)) return;
    out_[spec.key] = std::move(value);
  }

  OrderedJson& out_;
};

// ---- JSON decoding: strict, laid over the record ----

using Handler = std::function<Status(const Json&)>;

// Each instance registers one handler per field of a record through Describe. DecodeObject then
// routes every JSON member to its handler. Any member without a handler fails the decode. Fields
// the JSON does not mention keep their current values.
class JsonDecoder {
 public:
  explicit JsonDecoder(std::string prefix) : prefix_(std::move(prefix)) {}

  template <class S>
  static Status DecodeObject(const Json& v, S& section, const std::string& path) {
    if (!v.is_object()) return Fail(JSONTypeError(v, path, "object"));
    JsonDecoder dec(path);
    fields::Describe(dec, section);
    for (const auto& [k, member] : v.items()) {
      const Handler* h = dec.Find(k);
      // The error quotes only the member name, without the enclosing path.
      if (!h) return Fail(Errorf("json: unknown field {}", Quote(k)));
      QOR_RETURN_IF_ERROR((*h)(member));
    }
    return OK();
  }

  void Field(const Spec& spec, std::string& out) {
    Add(spec.key, [&out](const Json& v, const std::string& key) -> Status {
      // A null leaves a string field unchanged. For lists, times and tables, null clears the field
      // instead.
      if (v.is_null()) return OK();
      if (!v.is_string()) return Fail(JSONTypeError(v, key, "string"));
      out = v.get<std::string>();
      return OK();
    });
  }
  void Field(const Spec& spec, int64_t& out) {
    Add(spec.key, [&out](const Json& v, const std::string& key) -> Status {
      if (v.is_null()) return OK();
      // nlohmann reports unsigned values as integers too, so they are routed to the range check
      // below. For example, 9223372036854775808 fails as int64, and 1.0 fails because it is a
      // float.
      if (v.is_number_integer() && !v.is_number_unsigned()) {
        out = v.get<int64_t>();
      } else if (v.is_number_unsigned() &&
                 v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        out = static_cast<int64_t>(v.get<uint64_t>());
      } else {
        return Fail(JSONTypeError(v, key, "int64"));
      }
      return OK();
    });
  }
  void Field(const Spec& spec, bool& out) {
    Add(spec.key, [&out](const Json& v, const std::string& key) -> Status {
      if (v.is_null()) return OK();
      if (!v.is_boolean()) return Fail(JSONTypeError(v, key, "bool"));
      out = v.get<bool>();
      return OK();
    });
  }
  void Field(const Spec& spec, std::vector<std::string>& out) {
    Add(spec.key, [&out](const Json& v, const std::string& key) -> Status {
      if (v.is_null()) {
        out.clear();
        return OK();
      }
      if (!v.is_array()) return Fail(JSONTypeError(v, key, "[]string"));
      // A temporary list is used so that a non-string element leaves the old list intact.
      std::vector<std::string> list;
      for (const auto& e : v) {
        if (!e.is_string()) return Fail(JSONTypeError(e, key, "string"));
        list.push_back(e.get<std::string>());
      }
      out = std::move(list);
      return OK();
    });
  }
  void Field(const Spec& spec, std::optional<Time>& out) {
    Add(spec.key, [&out](const Json& v, const std::string& key) -> Status {
      if (v.is_null()) {
        out.reset();
        return OK();
      }
      if (!v.is_string()) return Fail(JSONTypeError(v, key, "time"));
      auto t = Time::Parse(v.get_ref<const std::string&>());
      if (!t) return Fail(Wrap(t.error(), "json: field {}", Quote(key)));
      out = *t;
      return OK();
    });
  }
  // Members are added or replaced; the others stay.
  void Field(const Spec& spec, AnyTable& out) {
    Add(spec.key, [&out](const Json& v, const std::string& key) -> Status {
      if (v.is_null()) {
        out.Reset();
        return OK();
      }
      if (!v.is_object()) return Fail(JSONTypeError(v, key, "object"));
      // Merges into the existing table. For example, {a:1, b:2} updated with {b:3} becomes {a:1,
      // b:3}.
      Json& members = out.Mutable();
      for (const auto& [k, member] : v.items()) members[k] = member;
      return OK();
    });
  }

  template <class S>
  void Section(const char* key, S& section) {
    // A null section is ignored, leaving every field of the section as it was.
    Add(key, [&section](const Json& v, const std::string& path) -> Status {
      if (v.is_null()) return OK();
      return DecodeObject(v, section, path);
    });
  }

  // A named entry is replaced whole; entries not named stay.
  void Connectors(const char* key, std::map<std::string, ConnectorConfig>& map) {
    Add(key, [&map](const Json& v, const std::string& path) -> Status {
      if (v.is_null()) {
        // A null for the whole map removes every connector.
        map.clear();
        return OK();
      }
      if (!v.is_object()) return Fail(JSONTypeError(v, path, "object"));
      for (const auto& [id, member] : v.items()) {
        // Each named entry starts from zero values, so fields it leaves out do not survive from
        // the old entry. A null entry stores a zero-value entry under that id.
        ConnectorConfig entry;
        if (!member.is_null()) QOR_RETURN_IF_ERROR(DecodeObject(member, entry, JoinKey(path, id)));
        map[id] = std::move(entry);
      }
      return OK();
    });
  }

 private:
  // The full dotted path is computed once here and bound into the handler, where it is used for
  // error messages and nested DecodeObject calls.
  void Add(std::string key, std::function<Status(const Json&, const std::string&)> fn) {
    std::string path = JoinKey(prefix_, key);
    handlers_.emplace_back(std::move(key), [fn = std::move(fn), path](const Json& v) { return fn(v, path); });
  }
  // The exact key first, else one that differs only in ASCII case.
  const Handler* Find(const std::string& key) const {
    // Searches linearly. When two handlers match a key by case, the one registered first wins.
    for (const auto& [k, h] : handlers_) {
      if (k == key) return &h;
    }
    for (const auto& [k, h] : handlers_) {
      if (EqualFoldAscii(k, key)) return &h;
    }
    return nullptr;
  }

  std::string prefix_;
  std::vector<std::pair<std::string, Handler>> handlers_;
};

// ---- environment ----

Result<int64_t> ParseInt(std::string_view s) {
  // At most one leading '+' is allowed, and from_chars handles a '-'. For example, "+5" gives 5
  // and "-5" gives -5. "", "+", "++5" and "+-5" are invalid, "12a" is invalid, and
  // "99999999999999999999" is out of range.
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty() || digits[0] == '+' || (digits[0] == '-' && s[0] == '+')) {
    return Fail(Errorf("invalid integer {}", Quote(s)));
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (ec == std::errc::result_out_of_range) return Fail(Errorf("integer {} is out of range", Quote(s)));
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return Fail(Errorf("invalid integer {}", Quote(s)));
  }
  return v;
}

Result<bool> ParseBool(std::string_view s) {
  // Only these exact spellings are accepted. For example, "yes" and "tRue" are refused.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(Errorf("invalid boolean {}", Quote(s)));
}

// Splits on commas, trims each piece and drops empty pieces. For example, " a, ,b " gives ["a",
// "b"], and " , " gives an empty list.
std::vector<std::string> ParseList(std::string_view s) {
  std::vector<std::string> out;
  for (const auto& piece : Split(s, ",")) {
    std::string_view t = TrimSpace(piece);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// This name is used only in the error text for field types the environment walk cannot set.
template <class T>
constexpr const char* KindName() {
  if constexpr (std::is_same_v<T, AnyTable>) {
    return "map";
  } else if constexpr (std::is_same_v<T, std::optional<Time>>) {
    return "time";
  } else {
    return "unknown";
  }
}

// For each field that has an environment variable name, looks the variable up and parses it into
// the field. The walker carries no prefix, so nested sections use their own variable names
// directly. The first failure is stored in err_ and stops all later fields.
class EnvWalker {
 public:
  EnvWalker(const Lookup& lookup, std::optional<Error>& err) : lookup_(lookup), err_(err) {}

  template <class T>
  void Field(const Spec& spec, T& out) {
    if (err_ || !spec.env) return;
    std::optional<std::string> value = lookup_(spec.env);
    // A variable that is unset or set to empty text leaves the field unchanged.
    if (!value || value->empty()) return;
    if constexpr (std::is_same_v<T, std::string>) {
      out = *value;  // taken exactly, blanks kept
    } else if constexpr (std::is_same_v<T, int64_t>) {
      Set(spec, ParseInt(*value), out);
    } else if constexpr (std::is_same_v<T, bool>) {
      Set(spec, ParseBool(*value), out);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      out = ParseList(*value);
    } else {
      // A table or time field that names a variable fails the whole walk.
      err_ = Errorf("env {}: unsupported field type {}", spec.env, KindName<T>());
    }
  }

  template <class S>
  void Section(const char*, S& section) {
    fields::Describe(*this, section);
  }
  // The connector map has no variables of its own; the window entry's two
  // are applied after the walk.
  void Connectors(const char*, std::map<std::string, ConnectorConfig>&) {}

 private:
  template <class T>
  void Set(const Spec& spec, Result<T> parsed, T& out) {
    if (!parsed) {
      // The error names the variable, so a bad value can be traced to its source.
      err_ = Wrap(parsed.error(), "env {}", spec.env);
      return;
    }
    out = *parsed;
  }

  const Lookup& lookup_;
  std::optional<Error>& err_;
};

// ---- secrets ----

class SecretCollector {
 public:
  // The stored pointers refer to string fields inside the record being walked. They stay usable
  // only while that record lives and keeps those members in place.
  SecretCollector(std::vector<internal::SecretRef>& out, std::string prefix)
      : out_(out), prefix_(std::move(prefix)) {}

  void Field(const Spec& spec, std::string& v) {
    // Only std::string fields flagged kSecret are collected. Every other field type matches the
    // empty template below.
    if (spec.flags & fields::kSecret) out_.push_back({JoinKey(prefix_, spec.key), &v});
  }
  template <class T>
  void Field(const Spec&, T&) {}
  template <class S>
  void Section(const char* key, S& section) {
    SecretCollector sub(out_, JoinKey(prefix_, key));
    fields::Describe(sub, section);
  }
  // Connector options come after every fixed secret.
  void Connectors(const char*, std::map<std::string, ConnectorConfig>&) {}

 private:
  std::vector<internal::SecretRef>& out_;
  std::string prefix_;
};

// The JSON text of cfg with null members left out, as TOML has no null:
// equal for two records exactly when the file form cannot tell them apart
// (NaN options compare equal too, which == would not).
OrderedJson DropNulls(const OrderedJson& v) {
  if (v.is_object()) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [k, member] : v.items()) {
      if (!member.is_null()) out[k] = DropNulls(member);
    }
    return out;
  }
  if (v.is_array()) {
    OrderedJson out = OrderedJson::array();
    for (const auto& e : v) out.push_back(DropNulls(e));
    return out;
  }
  return v;
}

// The records are compared through their JSON text rather than with ==.
std::string Comparable(const Config& cfg) { return DumpJSON(DropNulls(ToJSON(cfg)), -1, false); }

}  // namespace

namespace internal {

// Decodes into cfg in place. On a type error, fields decoded before the error have already been
// changed. A syntax error reported by the parser leaves cfg untouched.
Status DecodeTOML(std::string_view text, Config& cfg) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Fail(Errorf("line {} column {}: {}", e.source().begin.line, e.source().begin.column,
                       e.description()));
  }
  // Every nested decoder shares this single error slot.
  std::optional<Error> err;
  TomlDecoder dec(root, "", err);
  fields::Describe(dec, cfg);
  if (err) return Fail(*err);
  return OK();
}

// Builds the TOML text and then proves it by decoding it into a default Config and comparing the
// result with cfg. An encoding error, or a text that does not round-trip, returns a failure
// instead of the text.
Result<std::string> EncodeTOML(const Config& cfg) {
  toml::table root;
  std::optional<Error> err;
  TomlEncoder enc(root, "", err);
  fields::Describe(enc, cfg);
  if (err) return Fail(*err);
  std::string out;
  WriteTable(root, "", out);
  // A file that does not load as what was meant must never replace a good
  // one: the next start would refuse it, or run on other settings.
  Config back;
  // back starts from default values. A field omitted as empty therefore reads back as its default,
  // and the comparison below catches any case where that differs from cfg.
  if (auto st = DecodeTOML(out, back); !st) return Fail(Wrap(st.error(), "the text written would not read back"));
  if (Comparable(back) != Comparable(cfg)) {
    return Fail(Error("the text written would read back as another configuration"));
  }
  return out;
}

// Applies variables to the main record first. It then applies them to the "window" connector
// entry, if one exists, using the same walker.
Status ApplyEnv(Config& cfg, const Lookup& lookup) {
  std::optional<Error> err;
  EnvWalker walker(lookup, err);
  fields::Describe(walker, cfg);
  if (err) return Fail(*err);
  auto it = cfg.Connectors.find("window");
  if (it == cfg.Connectors.end()) return OK();
  // The window entry is edited as a copy and written back only on success. A bad value leaves the
  // entry as it was, although top-level fields set earlier stay changed.
  ConnectorConfig entry = it->second;
  fields::Describe(walker, entry);
  if (err) return Fail(*err);
  it->second = std::move(entry);
  return OK();
}

// Returns fixed secret fields first, then string options of each connector whose key
// IsSecretOption accepts. The options are reported under connectors.<id>.options.<key>. Every
// pointer refers into cfg, so cfg must outlive the result and keep its structure.
std::vector<SecretRef> Secrets(Config& cfg) {
  std::vector<SecretRef> out;
  SecretCollector collector(out, "");
  fields::Describe(collector, cfg);
  for (auto& [id, entry] : cfg.Connectors) {
    if (entry.Options.Absent()) continue;
    Json& options = entry.Options.Mutable();
    // Options that are not an object, and non-string option values, are skipped.
    if (!options.is_object()) continue;
    for (auto& [key, value] : options.items()) {
      if (value.is_string() && IsSecretOption(key)) {
        out.push_back({"connectors." + id + ".options." + key, &value.get_ref<std::string&>()});
      }
    }
  }
  return out;
}

}  // namespace internal

// Produces JSON in field-table order. Empty fields flagged kOmitEmpty are left out, and unset
// times and absent tables are written as null.
OrderedJson ToJSON(const Config& cfg) {
  OrderedJson out = OrderedJson::object();
  JsonEncoder enc(out);
  fields::Describe(enc, cfg);
  return out;
}

std::string ToJSONText(const Config& cfg, int indent) { return DumpJSON(ToJSON(cfg), indent); }

// A non-object top level is refused here with its own message. Otherwise the JSON is laid over
// cfg, with the same merge rules as the nested JSON decoding.
Status FromJSON(const Json& object, Config& cfg) {
  if (!object.is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into the configuration", JSONTypeName(object)));
  }
  return JsonDecoder::DecodeObject(object, cfg, "");
}

// A JSON syntax error returns before cfg is touched.
Status FromJSONText(std::string_view text, Config& cfg) {
  QOR_ASSIGN_OR_RETURN(Json v, ParseJSON(text));
  return FromJSON(v, cfg);
}

}  // namespace qor::config
