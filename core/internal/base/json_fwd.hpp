// The JSON types by name only. A header that declares functions over JSON
// values (a ToJSON, a FromJSON) includes this; the full nlohmann header, one
// of the costliest to compile in the tree, is included by base/json.hpp in
// the units that build, read or write the values.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace qor {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

class JsonFields;

}  // namespace qor
