// Helpers shared by the benchmarks.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include "testing/temp_dir.hpp"

namespace qor::bench {

// A temporary folder, removed with everything in it at the end.
using TempDir = testutil::TempDir;

}  // namespace qor::bench
