/*
 * Derives a stable identity for the machine, reads one NVIDIA GPU's name and memory, and turns
 * both into JSON. The identity is either the pod's own ID or a keyed hash, so the raw machine
 * identifier never leaves its function. The GPU library is loaded, bound into a table of function
 * pointers, started, queried, shut down and unloaded within a single call. Failures before the
 * library runs are printed once and give an empty result, while failures after that are returned
 * as errors.
 */
#include "system/system_info.h"

#include <dlfcn.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "lib/console.h"
#include "qiro/json/writer.h"
#include "qiro/os/utf8.h"

namespace qiro::app {

namespace {

// The parts of nvml.h used here, declared as the library exports them.
using NvmlReturn = int;
using NvmlDevice = void*;
// The library writes through a pointer to this, so field order and types must match its own
// layout.
struct NvmlMemoryV2 {
  unsigned int version;
  unsigned long long total;
  unsigned long long reserved;
  unsigned long long free;
  unsigned long long used;
};
// The low bits carry the struct's size and the top byte its version. With 8-byte alignment the
// size is 4 + 4 padding + 4 * 8 = 40, so the value is 33554432 + 40 = 33554472.
constexpr unsigned int kNvmlMemoryV2 = sizeof(NvmlMemoryV2) | (2u << 24);
constexpr unsigned int kNameBytes = 96;

struct Nvml {
  NvmlReturn (*init)();
  NvmlReturn (*shutdown)();
  NvmlReturn (*handle_by_index)(unsigned int, NvmlDevice*);
  NvmlReturn (*name)(NvmlDevice, char*, unsigned int);
  NvmlReturn (*memory)(NvmlDevice, NvmlMemoryV2*);
  const char* (*error_string)(NvmlReturn);

  // The error text function is optional: its binding is not checked, so a null pointer falls back
  // to the bare number.
  std::string describe(NvmlReturn r) const {
    if (error_string) {
      if (const char* s = error_string(r)) return s;
    }
    return fmt::format("NVML error {}", r);
  }
};

template <class F>
bool bind(void* lib, const char* symbol, F& fn) {
  fn = reinterpret_cast<F>(::dlsym(lib, symbol));
  return fn != nullptr;
}

// High nibble first, so the byte 0xa3 becomes "a3" and n bytes give 2n digits.
std::string hex(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// The status bar asks for the GPU every second: why the library cannot be
// used is printed the first time it comes up, not at every poll.
void say_once(std::string text) {
  static std::mutex mutex;
  static std::set<std::string> said;
  {
    // The lock covers only the set. The insert decides which thread prints, and the printing
    // itself happens after the lock is released.
    std::lock_guard lock(mutex);
    if (!said.insert(text).second) return;
  }
  say(text);
}

}  // namespace

std::expected<std::string, std::string> machine_identity(const std::string& machine_id_file) {
  if (const char* pod = std::getenv("RUNPOD_POD_ID"); pod && os::is_valid_utf8(pod)) return std::string(pod);
  std::ifstream in(machine_id_file, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("{}: {}", machine_id_file, std::strerror(errno)));
  std::string id((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return std::unexpected(fmt::format("{}: read failed", machine_id_file));
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r' || id.back() == '\0')) id.pop_back();
  // Checked after the trimming, so a file with nothing but a line break fails too instead of
  // giving machines the same hash.
  if (id.empty()) return std::unexpected(fmt::format("{} holds no machine identifier", machine_id_file));
  const char* key = std::getenv("QIRO_MACHINE_ID_KEY");
  // A key variable set to empty counts as not set.
  if (!key || !*key) key = kDefaultMachineIdKey;
  // sodium_init gives 1 when the library was already started, so only a negative value is a
  // failure.
  if (sodium_init() < 0) return std::unexpected("the hash library could not start");
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key), std::strlen(key));
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(id.data()), id.size());
  crypto_auth_hmacsha256_final(&state, mac);
  // The state is derived from the key, so it is wiped once the hash is out.
  sodium_memzero(&state, sizeof state);
  return hex(mac, sizeof mac);
}

std::expected<GpuInfo, std::string> gpu_info(const std::string& library) {
  void* lib = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    say_once(why ? why : "the NVIDIA Management Library could not be loaded");
    return GpuInfo{};
  }
  Nvml nvml{};
  bind(lib, "nvmlErrorString", nvml.error_string);
  // The chain stops at the first missing function, so dlerror below describes that one.
  if (!bind(lib, "nvmlInit_v2", nvml.init) || !bind(lib, "nvmlShutdown", nvml.shutdown) ||
      !bind(lib, "nvmlDeviceGetHandleByIndex_v2", nvml.handle_by_index) ||
      !bind(lib, "nvmlDeviceGetName", nvml.name) || !bind(lib, "nvmlDeviceGetMemoryInfo_v2", nvml.memory)) {
    const char* why = ::dlerror();
    say_once(why ? why : "the NVIDIA Management Library lacks a function");
    ::dlclose(lib);
    return GpuInfo{};
  }
  if (NvmlReturn r = nvml.init(); r != 0) {
    say_once(nvml.describe(r));
    ::dlclose(lib);
    return GpuInfo{};
  }
  // Run as a lambda so that each of its returns still passes through the shutdown and unload
  // below. Error texts are copied into std::string here, because the library's own strings may
  // vanish with it.
  auto result = [&]() -> std::expected<GpuInfo, std::string> {
    NvmlDevice device = nullptr;
    // The second GPU when there is one: the first usually drives the
    // display.
    if (nvml.handle_by_index(1, &device) != 0) {
      if (NvmlReturn r = nvml.handle_by_index(0, &device); r != 0) return std::unexpected(nvml.describe(r));
    }
    GpuInfo info;
    // A missing or invalid name only leaves the name unset, whereas missing memory figures fail
    // the whole call.
    char name[kNameBytes] = {};
    if (nvml.name(device, name, kNameBytes) == 0) {
      std::string text(name, strnlen(name, kNameBytes));
      if (os::is_valid_utf8(text)) info.name = std::move(text);
    }
    NvmlMemoryV2 memory{};
    // The library reads the version to learn which layout the caller passed, so it must be set
    // before the call.
    memory.version = kNvmlMemoryV2;
    if (NvmlReturn r = nvml.memory(device, &memory); r != 0) return std::unexpected(nvml.describe(r));
    info.memory_info = {memory.free, memory.total, memory.used};
    return info;
  }();
  // Shutdown comes before dlclose because its code lives in the library.
  nvml.shutdown();
  ::dlclose(lib);
  return result;
}

std::string system_info_json(const std::string& machine_id, const std::string& version, const GpuInfo& gpu) {
  std::string out = "{\"machine_id\":";
  json::append_string(out, machine_id);
  out += ",\"qiro_version\":";
  json::append_string(out, version);
  out += ",\"gpu\":{\"name\":";
  if (gpu.name) {
    json::append_string(out, *gpu.name);
  } else {
    out += "null";
  }
  out += ",\"memory_info\":{\"free\":";
  json::append_u64(out, gpu.memory_info.free);
  out += ",\"total\":";
  json::append_u64(out, gpu.memory_info.total);
  out += ",\"used\":";
  json::append_u64(out, gpu.memory_info.used);
  out += "}}}";
  return out;
}

}  // namespace qiro::app
