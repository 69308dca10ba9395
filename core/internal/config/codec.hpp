// Inside the config package: the visitors over the field table, shared by
// loading, saving and the secret functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.hpp"

namespace qor::config::internal {

// Decodes TOML text over cfg, leniently: keys the record lacks are ignored,
// values of the wrong type refused. The error carries no file name.
Status DecodeTOML(std::string_view text, Config& cfg);
// The TOML text of cfg: keys that are not bare are quoted, and the text is
// decoded again and refused unless it reads back as cfg (null option members
// left out, as TOML has none).
Result<std::string> EncodeTOML(const Config& cfg);

// The environment overrides, in the field table's order.
Status ApplyEnv(Config& cfg, const Lookup& lookup);

// One secret setting of a record: its dotted name and its text.
struct SecretRef {
  std::string name;
  std::string* value;
};
// The secrets of cfg in their fixed order: the fixed secret fields, then the
// text options under secret keys, connectors by id, keys in byte order. The
// pointers are valid while cfg is not changed in shape.
std::vector<SecretRef> Secrets(Config& cfg);

}  // namespace qor::config::internal
