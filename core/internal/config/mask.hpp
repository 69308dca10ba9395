// Stored secrets hidden behind the mask for everything that shows a
// configuration (the local API, the MCP server), and put back when a changed
// configuration comes in still holding the mask. Pure functions, safe to call
// from any thread.
#pragma once

#include "internal/config/config.hpp"

namespace qor::config {

// cfg with every stored secret replaced by kSecretMask.
Config MaskConfig(Config cfg);

// Options with every non-empty text under a secret key (at any depth)
// replaced by the mask; an absent table stays absent.
AnyTable MaskOptions(const AnyTable& options);

// text with every non-empty secret text of options (by the same key rule,
// at any depth) replaced by the mask wherever it stands: for texts that may
// quote a secret, such as an error a service answered with.
std::string MaskSecretsIn(std::string_view text, const AnyTable& options);

// Puts the stored secrets of saved back where target holds the mask; a mask
// with no stored secret at its place is dropped, never stored as a secret.
void RestoreSecrets(Config& target, const Config& saved);

}  // namespace qor::config
