/*
 * Reports which devices and processor features this build can use. Every request for a CUDA device
 * ends in an error, so cuda_if_available always falls back to the CPU. The processor is probed
 * once, on first use, and the process-wide vector-kernel switch takes its starting value from that
 * probe.
 */
#include "qiro/tensor/device.h"

#include <atomic>

#include <fmt/format.h>

namespace qiro::tensor {

bool is_cpu(Device d) { return d.kind == DeviceKind::kCpu; }

std::string device_name(Device d) {
  return is_cpu(d) ? std::string("cpu") : fmt::format("cuda:{}", d.ordinal);
}

bool cuda_is_available() { return false; }

Result<Device> cuda_device(int ordinal) {
  return make_error(fmt::format("cannot open CUDA device {}: this build has no CUDA back end",
                                ordinal));
}

Device cuda_if_available(int ordinal) {
  auto d = cuda_device(ordinal);
  return d ? *d : cpu_device();
}

const CpuFeatures& cpu_features() {
  static const CpuFeatures features = [] {
    CpuFeatures f;
#if defined(__x86_64__)
    __builtin_cpu_init();
    f.avx = __builtin_cpu_supports("avx");
    f.avx2 = __builtin_cpu_supports("avx2");
    f.fma = __builtin_cpu_supports("fma");
    f.f16c = f.avx;  // every processor with AVX2 has F16C; gcc offers no probe
#endif
    return f;
  }();
  return features;
}

namespace {
std::atomic<bool>& vector_flag() {
  static std::atomic<bool> on{cpu_features().avx2 && cpu_features().fma};
  return on;
}
}  // namespace

bool vector_kernels_enabled() { return vector_flag().load(std::memory_order_relaxed); }
void set_vector_kernels_enabled(bool on) {
  // A request to turn the kernels on is masked with the probe, so without AVX2 and FMA the flag
  // stays false whatever the caller passes.
  vector_flag().store(on && cpu_features().avx2 && cpu_features().fma);
}

}  // namespace qiro::tensor
