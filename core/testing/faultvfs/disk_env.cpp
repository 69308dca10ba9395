// qor-testdisk's database files lie on the layer's disk, which has
// QOR_TEST_DISK_FREE bytes free (unset or empty: no limit). Set before main,
// so that no database is opened beside it.
#include <cstdlib>

#include "testing/faultvfs/faultvfs.hpp"

namespace {

struct FromEnvironment {
  FromEnvironment() {
    qor::faultvfs::Disk& disk = qor::faultvfs::Disk::Install();
    const char* free = std::getenv("QOR_TEST_DISK_FREE");
    if (free != nullptr && *free != '\0') disk.SetFree(std::strtoll(free, nullptr, 10));
  }
} from_environment;

}  // namespace
