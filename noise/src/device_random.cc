/*
 * Keeps one ChaCha stream per device, plus a separate one for CPU draws, in a single process-wide
 * object. Each fill locks the shared mutex, picks its stream and draws the whole tensor through
 * fill_drawn while holding the lock, so concurrent fills cannot interleave their draws. One mutex
 * covers all devices, so fills on different devices also wait for each other.
 */
#include "qiro/noise/device_random.h"

#include <map>
#include <mutex>

#include "qiro/noise/noise.h"
#include "qiro/noise/noise_tensor.h"
#include "qiro/tensor/ops.h"

namespace qiro::noise {
namespace {

using tensor::Device;
using tensor::DType;
using tensor::Result;
using tensor::Tensor;

struct Generators {
  std::mutex mu;
  std::map<std::pair<int, int>, ChaChaStream> by_device;
  ChaChaStream cpu_side{0x5eed5eed5eed5eedULL};

  // The caller must hold mu, since a first use inserts into the map. Map nodes do not move, so the
  // returned reference survives later insertions.
  ChaChaStream& of(Device d) {
    auto key = std::pair{static_cast<int>(d.kind), d.ordinal};
    auto it = by_device.find(key);
    if (it == by_device.end()) it = by_device.emplace(key, ChaChaStream(kDefaultDeviceSeed)).first;
    return it->second;
  }
};

Generators& generators() {
  static Generators g;
  return g;
}

}  // namespace

void seed_device_generator(Device device, uint64_t seed) {
  Generators& g = generators();
  std::lock_guard lock(g.mu);
  // Replacing the whole stream also drops buffered words that were not yet read.
  g.of(device) = ChaChaStream(seed);
}

Result<Tensor> randn(tensor::Dims shape, double mean, double std, DType dtype, Device device) {
  Generators& g = generators();
  std::lock_guard lock(g.mu);
  ChaChaStream& rng = g.of(device);
  return fill_drawn(std::move(shape), dtype, device, [&] { return standard_normal(rng) * std + mean; });
}

Result<Tensor> randn_like(const Tensor& like, double mean, double std) {
  // No lock is taken here: randn takes it, and the mutex is not recursive.
  return randn(like.shape(), mean, std, like.dtype(), like.device());
}

Result<Tensor> rand_uniform(tensor::Dims shape, DType dtype, Device device) {
  Generators& g = generators();
  std::lock_guard lock(g.mu);
  ChaChaStream& rng = g.of(device);
  return fill_drawn(std::move(shape), dtype, device, [&] { return unit(rng.next_u64()); });
}

Result<Tensor> randn_cpu_unseeded(tensor::Dims shape, double mean, double std) {
  Generators& g = generators();
  std::lock_guard lock(g.mu);
  return fill_drawn(std::move(shape), DType::kF64, tensor::cpu_device(),
              [&] { return standard_normal(g.cpu_side) * std + mean; });
}

}  // namespace qiro::noise
