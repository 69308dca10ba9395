#include <CLI/CLI.hpp>

#include "cmd/qor/root.hpp"

namespace qor::cmd {

void newEmitCmd(Tree&) {}

}  // namespace qor::cmd
