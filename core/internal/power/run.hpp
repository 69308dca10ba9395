// Runs a program and collects its standard output, under a context.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace qor::power {

// Runs program with args (no shell), standard input and error on /dev/null,
// in a process group of its own that is killed when ctx ends. Fails with the
// start error, "exit status N", "signal: <name>", or ctx's error when it ended.
// Output beyond 1 MiB is read and dropped.
Result<std::string> RunOutput(const Context& ctx, const std::string& program,
                              const std::vector<std::string>& args);

}  // namespace qor::power
