// A stand-in for the NVIDIA Management Library, exporting the functions the
// program loads. FAKE_NVML_DEVICES sets the number of devices (default 1);
// FAKE_NVML_INIT sets the code nvmlInit_v2 returns (default 0).
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
int sessions = 0;
int devices() {
  const char* n = std::getenv("FAKE_NVML_DEVICES");
  return n ? std::atoi(n) : 1;
}
struct Memory {
  unsigned int version;
  unsigned long long total, reserved, free, used;
};
constexpr unsigned int kVersion2 = sizeof(Memory) | (2u << 24);
}  // namespace

extern "C" {
int nvmlInit_v2() {
  const char* code = std::getenv("FAKE_NVML_INIT");
  if (code && std::atoi(code) != 0) return std::atoi(code);
  ++sessions;
  return 0;
}
int nvmlShutdown() {
  --sessions;
  return 0;
}
int nvmlDeviceGetHandleByIndex_v2(unsigned int index, void** device) {
  if (static_cast<int>(index) >= devices()) return 2;  // invalid argument
  *device = reinterpret_cast<void*>(static_cast<unsigned long>(index) + 1);
  return 0;
}
int nvmlDeviceGetName(void* device, char* name, unsigned int length) {
  std::snprintf(name, length, "Fake GPU %lu", reinterpret_cast<unsigned long>(device) - 1);
  return 0;
}
int nvmlDeviceGetMemoryInfo_v2(void* device, Memory* memory) {
  if (memory->version != kVersion2) return 25;  // argument version mismatch
  const unsigned long long gib = 1ull << 30, i = reinterpret_cast<unsigned long>(device);
  memory->total = 8 * gib * i;
  memory->reserved = 1;
  memory->used = gib * i;
  memory->free = memory->total - memory->used;
  return 0;
}
const char* nvmlErrorString(int code) {
  if (code == 2) return "Invalid Argument";
  if (code == 9) return "Driver Not Loaded";
  return "Unknown Error";
}
// For the tests: sessions started and not shut down.
int fake_nvml_open_sessions() { return sessions; }
}
