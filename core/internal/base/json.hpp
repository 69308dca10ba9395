// JSON helpers over nlohmann: Go-compatible output, a validating compactor
// that keeps text as written, and strict decoding into records.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.hpp"
#include "internal/base/json_fwd.hpp"

namespace qor {

// Writes v as JSON. indent < 0 gives the compact form; otherwise that many
// spaces per level. Inside strings "<", ">", "&", U+2028 and U+2029 become \u
// escapes (escape_html), and invalid UTF-8 is replaced by U+FFFD instead of
// failing.
std::string DumpJSON(const OrderedJson& v, int indent = -1, bool escape_html = true);
std::string DumpJSON(const Json& v, int indent = -1, bool escape_html = true);

// A value that DumpJSON writes as the given text itself: member order,
// duplicate members and number text (1e400, 12345678901234567890123) stay as
// they are, where a parsed value would pass through doubles and a map. The
// text must be one valid compact JSON value, such as CompactJSON's result.
// Inside the tree it is an opaque binary value: nlohmann's own dump and
// comparisons do not see the text.
OrderedJson RawJSON(std::string_view compact);

// Parses JSON text; errors are values ("invalid JSON: …").
Result<Json> ParseJSON(std::string_view text);
Result<OrderedJson> ParseOrderedJSON(std::string_view text);

// Parses an answer from outside (a web service, a local server): ill-formed
// UTF-8 bytes, and \u escapes of a surrogate that is not one half of a
// high+low pair, are read as U+FFFD. A service that cuts a UTF-16 text
// inside a character writes such an escape; the parser refuses it, and one
// item's title would fail the whole answer.
Result<Json> ParseOutsideJSON(std::string text);

// The same, building a leaner tree: of every object only the members whose
// name keep accepts (at any depth); the others are read past and never
// built. More than max_values values kept (member names counted) fails
// with ErrJSONTooManyValues before the rest is built, so the tree costs
// what its reader reads, not what the answer holds.
inline const Error ErrJSONTooManyValues = Error::Sentinel("too many JSON values");
Result<Json> ParseOutsideJSON(std::string text, const std::function<bool(std::string_view name)>& keep,
                              size_t max_values);

// Rewrites each \u escape of an unpaired surrogate in JSON text as \uFFFD,
// in place (the text keeps its length).
void ReplaceLoneSurrogates(std::string& text);

// Validates text as one JSON value and removes white space outside strings.
// Member order, duplicate members, string escapes and number text stay as
// written. Nesting deeper than max_depth is refused without recursion limits
// of the caller's stack being reached.
inline const Error ErrJSONTooDeep = Error::Sentinel("exceeded max depth");
Result<std::string> CompactJSON(std::string_view text, int max_depth = 512);

// Whether text holds more than max JSON values, each member name counted as
// one too: a scan that builds nothing, so that an answer can be refused
// before it is parsed. The byte cap of an answer does not bound its tree:
// "[{},{},…]" gives a node of tens of bytes for every three bytes of text.
// The text need not be valid; what does not parse fails later anyway.
bool JSONHasMoreValuesThan(std::string_view text, size_t max);

// The JSON type name of a value as Go's decoder names it: "string", "number",
// "bool", "array", "object", "null".
std::string JSONTypeName(const Json& v);

// Strict decoding of one JSON object into a record: each field names its key
// and how to store a value. Keys match exactly, else ignoring ASCII case; a key
// that matches no field fails with `json: unknown field "x"`; null leaves a
// field as it was.
class JsonFields {
 public:
  using Setter = std::function<Status(const Json& value, const std::string& key)>;

  JsonFields& Custom(std::string key, Setter set);
  JsonFields& Field(std::string key, std::string* target);
  JsonFields& Field(std::string key, bool* target);
  JsonFields& Field(std::string key, int* target);
  JsonFields& Field(std::string key, int64_t* target);
  JsonFields& Field(std::string key, double* target);
  JsonFields& Field(std::string key, std::vector<std::string>* target);
  JsonFields& Field(std::string key, std::map<std::string, std::string>* target);
  JsonFields& Field(std::string key, std::optional<std::string>* target);
  JsonFields& Field(std::string key, std::optional<bool>* target);
  JsonFields& Field(std::string key, std::optional<int64_t>* target);
  JsonFields& Field(std::string key, Json* target);

  // Fails with "json: cannot unmarshal <type> into field "<key>" of type <t>"
  // for a value of the wrong type.
  Status Decode(const Json& object) const;
  Status DecodeText(std::string_view text) const;

 private:
  std::vector<std::pair<std::string, Setter>> fields_;
};

// "json: cannot unmarshal <json type> into field "<key>" of type <want>".
Error JSONTypeError(const Json& value, const std::string& key, std::string_view want);

}  // namespace qor
