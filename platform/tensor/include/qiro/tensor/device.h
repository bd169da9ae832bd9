// Devices and the processor features the kernels use.
#pragma once

#include <cstdint>
#include <string>

#include "qiro/tensor/dtype.h"

namespace qiro::tensor {

enum class DeviceKind : uint8_t { kCpu, kCuda };

struct Device {
  DeviceKind kind = DeviceKind::kCpu;
  int ordinal = 0;
  friend bool operator==(const Device&, const Device&) = default;
};

inline Device cpu_device() { return Device{}; }
bool is_cpu(Device d);
std::string device_name(Device d);  // "cpu", "cuda:0"

// Whether a CUDA back end is built in and sees at least one device. This
// build has only the CPU back end, so it answers false.
bool cuda_is_available();
// Opens CUDA device `ordinal`; fails with a message naming the device when
// no such device can be used. Callers fall back to cpu_device().
Result<Device> cuda_device(int ordinal);
// cuda_device(ordinal) when it can be opened, else the CPU.
Device cuda_if_available(int ordinal);

struct CpuFeatures {
  bool avx = false;
  bool avx2 = false;
  bool fma = false;
  bool f16c = false;
  bool neon = false;
  bool simd128 = false;
};
// What this processor offers (read once).
const CpuFeatures& cpu_features();
// Whether the AVX2/FMA/F16C kernels run; tests turn them off to compare
// with the scalar references. Default: on when the processor has them.
bool vector_kernels_enabled();
void set_vector_kernels_enabled(bool on);

}  // namespace qiro::tensor
