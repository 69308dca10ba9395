/*
 * Checks the Hardware helpers on values built by hand, then the Linux detection against a fake
 * /proc/meminfo and /sys written into a temporary folder, and finally DetectHardware on the
 * machine running the tests. The Linux cases build DRM entries with the DetectLinux fixture's Card
 * helper and compare the GPU list, the RAM figure, the Accelerated flag and the one-line summary
 * that DetectLinux yields.
 */
#include "internal/ai/engine/hardware.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/json.hpp"
#include "testing/temp_dir.hpp"

namespace qor::engine {
namespace {

namespace fs = std::filesystem;

TEST(Hardware, GPUSummary) {
  struct Case {
    std::string name, os, arch;
    std::vector<GPU> gpus;
    std::string want;
  };
  // With no GPUs listed, only darwin on arm64 gets "Apple GPU (Metal)". A listed GPU shows its
  // Name when it has one, otherwise the capitalised vendor plus "GPU". Memory and a CUDA or ROCm
  // tag go in brackets. For example, 3u << 29 = 1610612736 bytes gives "1.5 GiB". Several GPUs are
  // joined by "; ".
  const std::vector<Case> cases = {
      {"intel mac", "darwin", "amd64", {}, "none found"},
      {"apple silicon", "darwin", "arm64", {}, "Apple GPU (Metal)"},
      {"linux without gpus", "linux", "arm64", {}, "none found"},
      {"nvidia with memory and driver",
       "linux",
       "amd64",
       {{.Vendor = "nvidia", .VRAMBytes = 8589934592, .Driver = true}},
       "Nvidia GPU (8.0 GiB, CUDA)"},
      {"named amd without driver or memory",
       "linux",
       "amd64",
       {{.Vendor = "amd", .Name = "Radeon"}},
       "Radeon"},
      {"amd with driver",
       "linux",
       "amd64",
       {{.Vendor = "amd", .VRAMBytes = 3u << 29, .Driver = true}},
       "Amd GPU (1.5 GiB, ROCm)"},
      {"nvidia without driver keeps its memory",
       "linux",
       "amd64",
       {{.Vendor = "nvidia", .VRAMBytes = 1u << 30}},
       "Nvidia GPU (1.0 GiB)"},
      {"other vendor's driver gives no tag",
       "linux",
       "amd64",
       {{.Vendor = "intel", .Driver = true}},
       "Intel GPU"},
      {"several in list order",
       "windows",
       "amd64",
       {{.Vendor = "intel"}, {.Vendor = "nvidia", .Name = "RTX 4090", .Driver = true}},
       "Intel GPU; RTX 4090 (CUDA)"},
      {"a listed GPU on a mac", "darwin", "arm64", {{.Vendor = "apple", .Name = "M3"}}, "M3"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Only OS, Arch and GPUs matter to the summary; every other field stays at its default.
    Hardware hw{.OS = tc.os, .Arch = tc.arch, .GPUs = tc.gpus};
    EXPECT_EQ(hw.GPUSummary(), tc.want);
  }
}

TEST(Hardware, HasDriverNeedsTheVendorAndItsDriverOnOneGPU) {
  Hardware hw{.GPUs = {{.Vendor = "nvidia", .Driver = false}, {.Vendor = "amd", .Driver = true}}};
  EXPECT_FALSE(hw.HasDriver("nvidia"));
  EXPECT_TRUE(hw.HasDriver("amd"));
  // The vendor is compared exactly, so upper case never matches the lower-case vendors that
  // detection stores.
  EXPECT_FALSE(hw.HasDriver("AMD"));
  EXPECT_FALSE(Hardware{}.HasDriver("amd"));
}

TEST(Hardware, RAMGB) {
  // 3 << 29 bytes is 1.5 × 2^30, so the division is by 1024³ and not by 10^9.
  EXPECT_DOUBLE_EQ(Hardware{.RAMBytes = 3ull << 29}.RAMGB(), 1.5);
  EXPECT_DOUBLE_EQ(Hardware{}.RAMGB(), 0);
}

TEST(Hardware, JSONLeavesOutWhatIsEmpty) {
  // This value has no GPUs, so the "gpus" key must be absent, not an empty array.
  Hardware bare{.OS = "darwin", .Arch = "amd64", .RAMBytes = 17179869184, .CPUs = 8};
  EXPECT_EQ(
      DumpJSON(ToJSON(bare)),
      R"({"os":"darwin","arch":"amd64","ram_bytes":17179869184,"cpus":8,"accelerated":false})");
  Hardware gpus{.OS = "linux",
                .Arch = "amd64",
                .Accelerated = true,
                .GPUs = {{.Vendor = "nvidia"},
                         {.Vendor = "amd", .Name = "Radeon", .VRAMBytes = 1, .Driver = true}}};
  // The nvidia entry drops "name" and "vram_bytes" because they are empty and 0, but "driver" is
  // written even when false.
  EXPECT_EQ(
      DumpJSON(ToJSON(gpus)["gpus"]),
      R"([{"vendor":"nvidia","driver":false},{"vendor":"amd","name":"Radeon","vram_bytes":1,"driver":true}])");
}

// A fake /proc/meminfo and /sys in a folder of the test's own.
class DetectLinux : public ::testing::Test {
 protected:
  // Creates the parent folders first, so a single call can lay down a deep path such as
  // sys/class/drm/card0/device/vendor.
  void Write(const std::string& rel, const std::string& text) {
    fs::path p = dir_.Join(rel);
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // A DRM entry whose device has this PCI vendor, a driver link named driver
  // (none when empty) and, when vram is not empty, amdgpu's memory file.
  void Card(const std::string& name, const std::string& vendor, const std::string& driver,
            const std::string& vram = "") {
    // Without a vendor, only the device folder is made. That is how card1 stands for a DRM card
    // with no PCI device behind it.
    std::string device = "sys/class/drm/" + name + "/device";
    if (!vendor.empty()) Write(device + "/vendor", vendor + "\n");
    fs::create_directories(dir_.Join(device));
    if (!driver.empty()) {
      fs::create_directories(dir_.Join("sys/bus/pci/drivers/" + driver));
      // The link is relative to the device folder: four ".." steps climb from device through card,
      // drm and class to sys, and then go down into bus/pci/drivers/<driver>. This mirrors how
      // sysfs links a device to its bound driver.
      fs::create_directory_symlink("../../../../bus/pci/drivers/" + driver,
                                   dir_.Join(device + "/driver"));
    }
    if (!vram.empty()) Write(device + "/mem_info_vram_total", vram + "\n");
  }
  Hardware Detect() {
    return internal::DetectLinux({.Meminfo = dir_.Join("proc/meminfo"), .Sysfs = dir_.Join("sys")});
  }
  // Each test gets a folder of its own, so the fixture's files never leak between tests.
  testutil::TempDir dir_{"qor-hw"};
};

TEST_F(DetectLinux, ReadsMemoryAndTheGPUsInCardOrder) {
  // Only the MemTotal line counts, and it is in kB, so RAMBytes is expected to be 16318412 × 1024.
  Write("proc/meminfo", "MemTotal:       16318412 kB\nMemFree:         1000000 kB\n");
  Card("card0", "0x10de", "nvidia");
  Card("card0-DP-1", "0x10de", "nvidia");   // a connector of card0
  Card("renderD128", "0x1002", "amdgpu");   // a render node
  Card("card1", "", "simple-framebuffer");  // no PCI device behind it
  Card("card2", "0x1002", "amdgpu", "8589934592");
  Card("card10", "0x10DE", "nouveau");
  Card("card3", "0x8086", "i915");
  Card("card4", "0x1af4", "");
  // The expected list below keeps only card<N> entries that have a vendor, in numeric order:
  // card0, card2, card3, card4, card10. The connector card0-DP-1, the render node and the
  // vendor-less card1 are skipped, and card10 comes after card4 even though it sorts before it as
  // text.
  Hardware hw = Detect();
  EXPECT_EQ(hw.OS, "linux");
  EXPECT_GT(hw.CPUs, 0);
  EXPECT_EQ(hw.RAMBytes, 16318412ull * 1024);
  // Vendor ids are matched without regard to case (0x10DE is nvidia). An unknown id such as 0x1af4
  // stays as the vendor string. A card with no driver link has Driver false.
  std::vector<GPU> want = {
      {.Vendor = "nvidia", .Driver = true},
      {.Vendor = "amd", .VRAMBytes = 8589934592, .Driver = true},
      {.Vendor = "intel", .Driver = true},
      {.Vendor = "0x1af4", .Driver = false},
      {.Vendor = "nvidia", .Driver = false},  // nouveau does not run CUDA
  };
  EXPECT_EQ(hw.GPUs, want);
  // Acceleration comes from card2: an amd GPU reporting 8 GiB of video memory.
  EXPECT_TRUE(hw.Accelerated);
  EXPECT_EQ(hw.GPUSummary(),
            "Nvidia GPU (CUDA); Amd GPU (8.0 GiB, ROCm); Intel GPU; 0x1af4 GPU; Nvidia GPU");
}

TEST_F(DetectLinux, AccelerationNeedsAnNvidiaOrAMDGPUWithSixGiB) {
  struct Case {
    std::string name, vendor, driver, vram;
    bool want;
  };
  const std::vector<Case> cases = {
      {"amd with 6 GiB", "0x1002", "amdgpu", "6442450944", true},
      {"amd just under 6 GiB", "0x1002", "amdgpu", "6442450943", false},
      {"amd on the radeon driver still counts", "0x1002", "radeon", "8589934592", true},
      {"nvidia, memory unknown", "0x10de", "nvidia", "", false},
      {"intel with a memory file", "0x8086", "i915", "17179869184", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Starting each case from an empty sys folder leaves card0 as the only card. It also lets Card
    // create the driver link again, which would otherwise already exist.
    fs::remove_all(dir_.Join("sys"));
    Card("card0", tc.vendor, tc.driver, tc.vram);
    EXPECT_EQ(Detect().Accelerated, tc.want);
  }
}

TEST_F(DetectLinux, NothingReadableGivesZeroMemoryAndNoGPUs) {
  // Nothing has been written yet, so neither the meminfo file nor the sys folder exists. CPUs
  // still comes from the process itself.
  Hardware hw = Detect();
  EXPECT_EQ(hw.RAMBytes, 0u);
  EXPECT_TRUE(hw.GPUs.empty());
  EXPECT_FALSE(hw.Accelerated);
  EXPECT_GT(hw.CPUs, 0);
  // A missing MemTotal line, a value that is not a number, and a unit other than kB each give 0
  // instead of a guess.
  for (std::string bad : {"MemFree: 5 kB\n", "MemTotal: lots kB\n", "MemTotal: 5 MB\n"}) {
    Write("proc/meminfo", bad);
    EXPECT_EQ(Detect().RAMBytes, 0u) << bad;
  }
}

TEST(DetectHardware, DescribesThisMachine) {
  Hardware hw = DetectHardware();
  // This test only passes on a Linux machine on one of the two architectures the catalogue names.
  EXPECT_EQ(hw.OS, "linux");
  EXPECT_TRUE(hw.Arch == "amd64" || hw.Arch == "arm64") << hw.Arch;
  EXPECT_GT(hw.RAMBytes, 0u);
  EXPECT_GT(hw.CPUs, 0);
}

}  // namespace
}  // namespace qor::engine
