// The keys of a config.toml that the configuration does not know. Loading
// reads leniently and ignores them, so a misspelt table ([recordin]) or
// connector ([connectors.windows]) silently sets nothing: the doctor and
// `qor serve` name them.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "internal/base/error.hpp"

namespace qor::config {

// The dotted keys of the file at path that no setting has, in byte order;
// of an unknown table only the table itself. With connector_ids given, an
// entry under [connectors] whose id is none of them is unknown too. A
// missing file has none; a file that does not read or parse is an error.
// The members of free tables (a connector's options, ai.external.extra_body)
// are not looked at.
Result<std::vector<std::string>> UnknownKeys(const std::string& path,
                                             const std::set<std::string>& connector_ids = {});

}  // namespace qor::config
