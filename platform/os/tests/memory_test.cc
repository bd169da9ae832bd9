#include "qiro/os/memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace qiro::os {
namespace {

// The VmFlags line of the mapping that holds `p`, from /proc/self/smaps.
std::string vm_flags_at(const void* p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
      inside = lo <= at && at < hi;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line;
    }
  }
  return "";
}

bool has_flag(const std::string& flags, const char* flag) {
  return (flags + " ").find(std::string(" ") + flag + " ") != std::string::npos;
}

// Only the whole huge pages inside the range are advised: the pages before
// the first boundary and after the last keep their flags, and a range
// without a whole huge page is left alone.
TEST(HugePages, OnlyWholeHugePagesInsideTheRangeAreAdvised) {
  std::ifstream enabled("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(enabled, modes);
  if (modes.empty() || modes.find("[never]") != std::string::npos) {
    GTEST_SKIP() << "this kernel offers no transparent huge pages";
  }
  const size_t length = 8 * kHugePageBytes;
  void* map = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto* base = static_cast<char*>(map);
  // A range that starts one page past a huge-page boundary.
  const auto aligned = (reinterpret_cast<std::uintptr_t>(base) + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  char* boundary = reinterpret_cast<char*>(aligned);
  char* start = boundary + 4096;

  advise_huge_pages(start, kHugePageBytes);  // holds no whole huge page
  EXPECT_FALSE(has_flag(vm_flags_at(start), "hg"));

  advise_huge_pages(start, 4 * kHugePageBytes);
  EXPECT_FALSE(has_flag(vm_flags_at(start), "hg")) << "the part before the first boundary";
  EXPECT_TRUE(has_flag(vm_flags_at(boundary + kHugePageBytes), "hg"));
  EXPECT_TRUE(has_flag(vm_flags_at(boundary + 3 * kHugePageBytes + 4095), "hg"));
  EXPECT_FALSE(has_flag(vm_flags_at(boundary + 4 * kHugePageBytes), "hg")) << "the part after the last boundary";

  // The memory is as usable as before.
  for (char* p = start; p < start + 4 * kHugePageBytes; p += 4096) *p = 1;
  ASSERT_EQ(::munmap(map, length), 0);
}

}  // namespace
}  // namespace qiro::os
