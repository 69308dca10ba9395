// The machine the built-in engine runs on: what decides which llama.cpp build
// and which model are installed.
//
// A Hardware value is never changed after DetectHardware makes it; any number
// of threads may read it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json_fwd.hpp"

namespace qor::engine {

struct Catalog;

struct GPU {
  std::string Vendor;      // lower case: "nvidia", "amd", "intel" or the PCI vendor id; never empty
  std::string Name;        // empty when unknown
  uint64_t VRAMBytes = 0;  // 0 when unknown
  bool Driver = false;     // the vendor's driver is present

  bool operator==(const GPU&) const = default;
};

struct Hardware {
  std::string OS;         // "darwin", "linux", "windows", as the catalogue names them
  std::string Arch;       // "amd64", "arm64"
  uint64_t RAMBytes = 0;  // 0 when it cannot be read
  int CPUs = 0;           // logical CPUs usable by this process
  bool Accelerated = false;
  std::vector<GPU> GPUs;

  // RAMBytes in GiB.
  double RAMGB() const;
  // Whether a GPU of exactly this vendor has its driver.
  bool HasDriver(std::string_view vendor) const;
  // One line on the GPUs, e.g. "Nvidia GPU (8.0 GiB, CUDA)", "none found".
  std::string GPUSummary() const;

  bool operator==(const Hardware&) const = default;

 private:
  friend struct Catalog;
  // Whether a model wanting min_ram_gb GiB fits: it is given 90 % of that.
  bool hasRAMFor(int64_t min_ram_gb) const;
};

// The Hardware of this machine. Reads memory and GPUs each call; callers
// detect once and keep the value.
Hardware DetectHardware();

// The operating system and architecture this program was built for, in the
// catalogue's words ("linux", "amd64").
const char* BuildOS();
const char* BuildArch();

// {"os", "arch", "ram_bytes", "cpus", "accelerated", "gpus"}; "gpus" is left
// out when empty, a GPU's "name" when empty and "vram_bytes" when 0.
OrderedJson ToJSON(const Hardware& hw);

namespace internal {

// Where the Linux detection reads; tests point these into a folder of their own.
struct LinuxSources {
  std::string Meminfo = "/proc/meminfo";
  std::string Sysfs = "/sys";
};

// The Linux reading: RAM from MemTotal, the GPUs of <sysfs>/class/drm/card<N>
// by their PCI vendor, bound driver and (amdgpu) video memory. OS, Arch and
// CPUs are this process's.
Hardware DetectLinux(const LinuxSources& src);

}  // namespace internal

}  // namespace qor::engine
