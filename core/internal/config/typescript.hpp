// The configuration's TypeScript type for the web UI, written from the field
// table, so a field renamed or removed here fails the UI's type check.
#pragma once

#include <string>

namespace qor::config {

// The text of web/src/lib/config.gen.ts: one interface per section, keys and
// value types as GET /api/config sends them (a secret is a text: the mask).
std::string TypeScriptConfig();

}  // namespace qor::config
