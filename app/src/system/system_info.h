#pragma once
// What the program tells about the machine it runs on: a stable identity
// for the maker's web service, and the NVIDIA GPU's name and memory.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace qiro::app {

// The file holding the operating system's machine identifier.
inline constexpr const char* kMachineIdFile = "/etc/machine-id";
// The key of the identity's keyed hash when QIRO_MACHINE_ID_KEY is not set.
// Every copy of the program must use the same one: the web service compares
// identities as text.
inline constexpr const char* kDefaultMachineIdKey = "qr7k2";
// The NVIDIA Management Library's file name on Linux.
inline constexpr const char* kNvmlLibrary = "libnvidia-ml.so.1";

// RUNPOD_POD_ID when it is set to valid UTF-8 (exactly as set, also when
// empty); else 64 lower-case hex digits: the HMAC-SHA-256 of the machine
// identifier read from `machine_id_file` (its trailing line break dropped),
// keyed with QIRO_MACHINE_ID_KEY or kDefaultMachineIdKey. The raw identifier
// is never returned. Fails with the reason when the file cannot be read.
// Keeps no state; safe from any thread.
std::expected<std::string, std::string> machine_identity(const std::string& machine_id_file = kMachineIdFile);

struct GpuMemoryInfo {
  uint64_t free = 0;
  uint64_t total = 0;
  uint64_t used = 0;
};

struct GpuInfo {
  std::optional<std::string> name;
  GpuMemoryInfo memory_info;
};

// Loads `library`, reads the device at index 1 (else 0): its name and
// memory, and unloads it again. A library that cannot be loaded or started
// is no failure: an empty GpuInfo, and the reason on standard output the
// first time it comes up in this process (the status bar asks every
// second). Fails with the library's description when it runs but gives no
// device or no memory figures.
std::expected<GpuInfo, std::string> gpu_info(const std::string& library = kNvmlLibrary);

// {"machine_id":…,"qiro_version":…,"gpu":{"name":…,"memory_info":{"free":…,"total":…,"used":…}}}
std::string system_info_json(const std::string& machine_id, const std::string& version, const GpuInfo& gpu);

}  // namespace qiro::app
