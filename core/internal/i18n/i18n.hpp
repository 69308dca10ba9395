// The user interface's languages, their message catalogues and the choice of
// one language for the ui.language setting.
#pragma once

#include <string>
#include <string_view>

namespace qor::i18n {

// Whether a catalogue exists for exactly this code (case-sensitive).
bool Supported(std::string_view code);

}  // namespace qor::i18n
