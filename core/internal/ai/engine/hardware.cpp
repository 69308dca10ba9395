#include "internal/ai/engine/hardware.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/types.h>
#elif defined(__linux__)
#include <sched.h>
#endif

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"

namespace qor::engine {

namespace {

constexpr double kGiB = 1073741824.0;

// The target this program was built for, in the catalogue's words.
#if defined(__APPLE__)
constexpr const char* kOS = "darwin";
#elif defined(_WIN32)
constexpr const char* kOS = "windows";
#else
constexpr const char* kOS = "linux";
#endif
#if defined(__aarch64__) || defined(__arm64__) || defined(_M_ARM64)
constexpr const char* kArch = "arm64";
#else
constexpr const char* kArch = "amd64";
#endif

int UsableCPUs() {
#if defined(__linux__)
  // The affinity mask, not the machine's count: a container or taskset limits
  // what the engine's threads can use.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n > 0) return static_cast<int>(n);
  return std::max(1u, std::thread::hardware_concurrency());
}

// The first line of a small sysfs file, white space trimmed; empty when unreadable.
std::string ReadLine(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  if (!in || !std::getline(in, line)) return "";
  return std::string(TrimSpace(line));
}

uint64_t MemTotal(const std::string& meminfo) {
  std::ifstream in(meminfo);
  std::string line;
  while (std::getline(in, line)) {
    if (!StartsWith(line, "MemTotal:")) continue;
    std::istringstream fields(line.substr(9));
    uint64_t kib = 0;
    std::string unit;
    if (!(fields >> kib)) return 0;
    fields >> unit;
    // The kernel writes kB (meaning KiB); anything else is not understood.
    if (unit != "kB" || kib > UINT64_MAX / 1024) return 0;
    return kib * 1024;
  }
  return 0;
}

std::string VendorName(std::string_view pci_id) {
  std::string id = AsciiLower(pci_id);
  if (id == "0x10de") return "nvidia";
  if (id == "0x1002") return "amd";
  if (id == "0x8086") return "intel";
  return id;
}

// Whether the bound kernel driver is the one the vendor's GPU builds need:
// the proprietary "nvidia" for CUDA (nouveau does not run it), "amdgpu" for
// ROCm (the older radeon does not). Other vendors count any bound driver.
bool DriverFits(const std::string& vendor, const std::string& driver) {
  if (driver.empty()) return false;
  if (vendor == "nvidia") return driver == "nvidia";
  if (vendor == "amd") return driver == "amdgpu";
  return true;
}

// "card" followed by digits only: connectors ("card0-DP-1") and render
// nodes name the same device again.
bool IsCardEntry(const std::string& name, int& number) {
  if (!StartsWith(name, "card") || name.size() == 4 ||
      !std::isdigit(static_cast<unsigned char>(name[4]))) {
    return false;
  }
  auto [end, ec] = std::from_chars(name.data() + 4, name.data() + name.size(), number);
  return ec == std::errc() && end == name.data() + name.size();
}

std::vector<GPU> DRMGPUs(const std::string& sysfs) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::pair<int, fs::path>> cards;
  for (fs::directory_iterator it(fs::path(sysfs) / "class" / "drm", ec), end; !ec && it != end;
       it.increment(ec)) {
    int n = 0;
    if (IsCardEntry(it->path().filename().string(), n)) cards.emplace_back(n, it->path());
  }
  std::sort(cards.begin(), cards.end());

  std::vector<GPU> gpus;
  for (const auto& [n, card] : cards) {
    fs::path device = card / "device";
    std::string vendor_id = ReadLine(device / "vendor");
    if (vendor_id.empty()) continue;  // a framebuffer without a PCI device
    GPU g;
    g.Vendor = VendorName(vendor_id);
    std::string driver = fs::read_symlink(device / "driver", ec).filename().string();
    g.Driver = !ec && DriverFits(g.Vendor, driver);
    // amdgpu reports its video memory; the NVIDIA driver has no such file.
    std::string vram = ReadLine(device / "mem_info_vram_total");
    uint64_t bytes = 0;
    auto [end, conv] = std::from_chars(vram.data(), vram.data() + vram.size(), bytes);
    if (conv == std::errc() && end == vram.data() + vram.size()) g.VRAMBytes = bytes;
    gpus.push_back(std::move(g));
  }
  return gpus;
}

}  // namespace

double Hardware::RAMGB() const { return static_cast<double>(RAMBytes) / kGiB; }

bool Hardware::hasRAMFor(int64_t min_ram_gb) const {
  double need = static_cast<double>(min_ram_gb) * 0.9 * kGiB;
  return static_cast<double>(RAMBytes) >= need;
}

bool Hardware::HasDriver(std::string_view vendor) const {
  return std::any_of(GPUs.begin(), GPUs.end(),
                     [&](const GPU& g) { return g.Vendor == vendor && g.Driver; });
}

std::string Hardware::GPUSummary() const {
  if (GPUs.empty()) return OS == "darwin" && Arch == "arm64" ? "Apple GPU (Metal)" : "none found";
  std::vector<std::string> items;
  for (const GPU& g : GPUs) {
    std::string label = g.Name;
    if (label.empty()) {
      label = g.Vendor;
      if (!label.empty())
        label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
      label += " GPU";
    }
    std::vector<std::string> tags;
    if (g.VRAMBytes > 0)
      tags.push_back(fmt::format("{:.1f} GiB", static_cast<double>(g.VRAMBytes) / kGiB));
    if (g.Vendor == "nvidia" && g.Driver) tags.push_back("CUDA");
    if (g.Vendor == "amd" && g.Driver) tags.push_back("ROCm");
    items.push_back(tags.empty() ? label : label + " (" + JoinStrings(tags, ", ") + ")");
  }
  return JoinStrings(items, "; ");
}

namespace internal {

Hardware DetectLinux(const LinuxSources& src) {
  Hardware hw;
  hw.OS = kOS;
  hw.Arch = kArch;
  hw.CPUs = UsableCPUs();
  hw.RAMBytes = MemTotal(src.Meminfo);
  hw.GPUs = DRMGPUs(src.Sysfs);
  // Models run accelerated on an NVIDIA or AMD GPU with at least 6 GiB of
  // video memory.
  hw.Accelerated = std::any_of(hw.GPUs.begin(), hw.GPUs.end(), [](const GPU& g) {
    return (g.Vendor == "nvidia" || g.Vendor == "amd") && g.VRAMBytes >= 6ull * 1073741824ull;
  });
  return hw;
}

}  // namespace internal

Hardware DetectHardware() {
#if defined(__APPLE__)
  Hardware hw;
  hw.OS = kOS;
  hw.Arch = kArch;
  hw.CPUs = UsableCPUs();
  uint64_t mem = 0;
  size_t len = sizeof mem;
  if (::sysctlbyname("hw.memsize", &mem, &len, nullptr, 0) == 0 && len == sizeof mem)
    hw.RAMBytes = mem;
  // No GPUs are listed on macOS; Apple silicon's GPU runs the metal build.
  hw.Accelerated = hw.Arch == "arm64";
  return hw;
#else
  return internal::DetectLinux({});
#endif
}

OrderedJson ToJSON(const Hardware& hw) {
  OrderedJson j = OrderedJson::object();
  j["os"] = hw.OS;
  j["arch"] = hw.Arch;
  j["ram_bytes"] = hw.RAMBytes;
  j["cpus"] = hw.CPUs;
  j["accelerated"] = hw.Accelerated;
  if (!hw.GPUs.empty()) {
    OrderedJson gpus = OrderedJson::array();
    for (const GPU& g : hw.GPUs) {
      OrderedJson gj = OrderedJson::object();
      gj["vendor"] = g.Vendor;
      if (!g.Name.empty()) gj["name"] = g.Name;
      if (g.VRAMBytes > 0) gj["vram_bytes"] = g.VRAMBytes;
      gj["driver"] = g.Driver;
      gpus.push_back(std::move(gj));
    }
    j["gpus"] = std::move(gpus);
  }
  return j;
}

const char* BuildOS() { return kOS; }
const char* BuildArch() { return kArch; }

}  // namespace qor::engine
