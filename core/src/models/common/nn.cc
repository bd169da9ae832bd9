/*
 * Provides the basic network layers, their loaders, and the memory decisions that go with large
 * weights. A Linear holds its matrix in one of two forms, packed for the kernel or as a plain
 * tensor that may still lie in a mapped file, and the loader chosen decides which. The forward
 * methods bring weights to the input's type when the kernels do not take them as stored. The
 * remaining functions measure memory, ask for file pages ahead of use, and let go of cached files
 * when memory is short.
 */
#include "qiro/core/models/common/nn.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qiro/base/try.h"

namespace qiro::models {

// A weight that already has the right type is handed back without a conversion, so the common case
// costs little.
Result<Tensor> match_type(const Tensor& w, const Tensor& like) {
  if (w.dtype() == like.dtype()) return w;
  return tensor::to_dtype(w, like.dtype());
}

Result<Tensor> Linear::forward(const Tensor& x) const {
  // Must come first: make_linear leaves weight unset when it packs, so the type tests below would
  // look at an undefined tensor.
  if (packed.defined()) return tensor::linear(x, packed, bias ? &*bias : nullptr);
  // Quantised weights are dotted block by block, never dequantised whole.
  if (tensor::is_quantized(weight.dtype())) {
    if (!bias) return tensor::linear(x, weight);
    QIRO_TRY(b, match_type(*bias, x));
    return tensor::linear(x, weight, &b);
  }
  // f32 inputs take 16-bit weights as they are: the kernel widens them.
  const bool widened_inside = x.dtype() == tensor::DType::kF32 &&
                              (weight.dtype() == tensor::DType::kF16 || weight.dtype() == tensor::DType::kBF16);
  if (widened_inside) return tensor::linear(x, weight, bias ? &*bias : nullptr);
  // Other type pairs are converted on every call, and the converted weight is not kept.
  QIRO_TRY(w, match_type(weight, x));
  if (!bias) return tensor::linear(x, w);
  QIRO_TRY(b, match_type(*bias, x));
  return tensor::linear(x, w, &b);
}

namespace {

// Asks for the pages of [begin, end) (page-aligned begin) that the page
// cache does not hold. The system reads at most one read-ahead window
// (max of the device's largest request and its read-ahead setting, 128 KiB
// by default) per request, so the missing runs are asked for in pieces of
// that size. Pages already mapped are found by mincore, which is cheap next
// to the look-up a request makes of every page it covers.
void will_need(uintptr_t begin, uintptr_t end, uintptr_t page) {
  constexpr uintptr_t kPiece = uintptr_t(128) << 10;
  // Going by windows bounds the residency table: 64 MiB of 4 KiB pages needs 16384 bytes. The
  // table is kept per thread, so later calls reuse its memory.
  constexpr uintptr_t kWindow = uintptr_t(64) << 20;
  thread_local std::vector<unsigned char> resident;
  auto ask = [&](uintptr_t from, uintptr_t to) {
    for (uintptr_t at = from; at < to; at += kPiece) {
      (void)::madvise(reinterpret_cast<void*>(at), std::min(kPiece, to - at), MADV_WILLNEED);
    }
  };
  for (uintptr_t window = begin; window < end; window += kWindow) {
    const uintptr_t stop = std::min(end, window + kWindow);
    const size_t pages = (stop - window + page - 1) / page;
    resident.resize(pages);
    // Without residency information the whole window is asked for, which costs time but misses
    // nothing.
    if (::mincore(reinterpret_cast<void*>(window), stop - window, resident.data()) != 0) {
      ask(window, stop);
      continue;
    }
    for (size_t i = 0; i < pages;) {
      // mincore defines just the lowest bit of each entry, so the others are masked off.
      if (resident[i] & 1) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < pages && !(resident[j] & 1)) ++j;
      // Asks for one run of missing pages at a time. For residency 1, 0, 0, 1 the run is i = 1 to
      // j = 3, two pages. The end is cut at stop because the last page may be partly used.
      ask(window + i * page, std::min(stop, window + j * page));
      i = j;
    }
  }
}

}  // namespace

void Linear::prefetch() const {
  // A packed layer has no weight tensor and stops here, as does a weight held in owned memory,
  // which has no file pages to read.
  if (!in_mapped_file(weight) || weight.nbytes() == 0) return;
  const auto page = uintptr_t(sysconf(_SC_PAGESIZE));
  // madvise needs a page-aligned start, so the address is rounded down: 0x12345 becomes 0x12000
  // with 4 KiB pages. The end may stay unaligned.
  const auto begin = uintptr_t(weight.raw()) / page * page;
  const auto end = uintptr_t(weight.raw()) + size_t(weight.nbytes());
  // Only a hint: a failure leaves the faults to read the pages.
  will_need(begin, end, page);
}

// Computes forward(x) + residual. When the weight is packed and both inputs are f32, one kernel
// does the product and the sum together; other cases take the two steps separately.
Result<Tensor> Linear::forward_add(const Tensor& x, const Tensor& residual) const {
  if (packed.defined() && x.dtype() == tensor::DType::kF32 && residual.dtype() == tensor::DType::kF32) {
    return tensor::linear_residual(x, packed, bias ? &*bias : nullptr, residual);
  }
  QIRO_TRY(y, forward(x));
  return tensor::add(y, residual);
}

Tensor Linear::plain_weight() const { return packed.defined() ? packed.unpack() : weight; }

bool packs(const Tensor& weight) {
  const bool half = weight.dtype() == tensor::DType::kF16 || weight.dtype() == tensor::DType::kBF16;
  // A recording builder hands out one zero broadcast to the shape (strides
  // 0): packing it would allocate the whole weight.
  return half && weight.rank() == 2 && weight.numel() > 0 && weight.is_contiguous();
}

uint64_t available_memory_bytes() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    // Skips the 13 characters of the label; strtoull passes over the spaces after it. The kernel
    // reports the figure in units of 1024 bytes.
    if (line.starts_with("MemAvailable:")) return uint64_t(std::strtoull(line.c_str() + 13, nullptr, 10)) * 1024;
  }
  // Zero means unknown, and callers that pass it on act as if memory were short: pack_fits refuses
  // unless both sizes are 0, and release_file_cache_if_short lets the files go.
  return 0;
}

// Testing the reserve first keeps the unsigned subtraction from wrapping. With 8 GiB available and
// 2 GiB reserved, matrices of up to 6 GiB fit.
bool pack_fits(uint64_t matrix_bytes, uint64_t reserve, uint64_t available) {
  return available >= reserve && matrix_bytes <= available - reserve;
}

// A file whose size cannot be read counts as 0, so the total can be too low but the call does not
// fail.
uint64_t files_bytes(std::span<const std::filesystem::path> files) {
  uint64_t total = 0;
  for (const auto& f : files) {
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(f, ec);
    if (!ec) total += size;
  }
  return total;
}

bool release_file_cache_if_short(std::span<const std::filesystem::path> done_with, uint64_t still_needed,
                                 uint64_t available) {
  // Room for a large render's activations beside the files.
  constexpr uint64_t kReserve = uint64_t(2) << 30;
  // With 10 GiB done with and 12 GiB still needed, 24 GiB are wanted, so 20 GiB available leads to
  // a release. A true result says that the release was attempted, not that pages were freed: files
  // that do not open are skipped.
  const uint64_t wanted = files_bytes(done_with) + still_needed + kReserve;
  if (available >= wanted) return false;
  for (const auto& f : done_with) {
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    // Only clean pages no one maps are dropped; the file is unchanged.
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
  return true;
}

// Sets exactly one of packed and weight, the rule that forward and plain_weight rely on. Code that
// needs the matrix itself should use plain_weight, since weight is empty after packing.
Result<Linear> make_linear(Tensor weight, std::optional<Tensor> bias) {
  Linear l;
  if (packs(weight)) {
    QIRO_TRY(p, tensor::PackedWeight::pack(weight));
    l.packed = std::move(p);
  } else {
    l.weight = std::move(weight);
  }
  l.bias = std::move(bias);
  return l;
}

Result<Linear> load_linear(const WeightBuilder& vs, int64_t in, int64_t out, bool bias) {
  QIRO_TRY(w, vs.get({out, in}, "weight"));
  std::optional<Tensor> b;
  if (bias) {
    QIRO_TRY(bt, vs.get({out}, "bias"));
    b = std::move(bt);
  }
  return make_linear(std::move(w), std::move(b));
}

// Does not pack, even where packs would allow it, so the weight stays in the storage the builder
// gave and prefetch can still act on it if that is a mapped file.
Result<Linear> load_linear_in_place(const WeightBuilder& vs, int64_t in, int64_t out, bool bias) {
  Linear l;
  QIRO_TRY(w, vs.get({out, in}, "weight"));
  l.weight = std::move(w);
  if (bias) {
    QIRO_TRY(bt, vs.get({out}, "bias"));
    l.bias = std::move(bt);
  }
  return l;
}

// Storage that does not own its bytes is taken to be a file mapping, so a buffer borrowed from
// elsewhere would pass as well.
bool in_mapped_file(const Tensor& weight) {
  return weight.defined() && weight.storage() && !weight.storage()->owned();
}

// Packing a mapped weight would add a copy in memory beside the file's pages, so mapped weights
// stay where they are and the others go through make_linear.
Result<Linear> make_linear_in_place_if_mapped(Tensor weight, std::optional<Tensor> bias) {
  if (!in_mapped_file(weight)) return make_linear(std::move(weight), std::move(bias));
  Linear l;
  l.weight = std::move(weight);
  l.bias = std::move(bias);
  return l;
}

Result<Tensor> Conv2d::forward(const Tensor& x) const {
  // As for Linear: f32 inputs take 16-bit filters as they are.
  const bool widened_inside = x.dtype() == tensor::DType::kF32 &&
                              (weight.dtype() == tensor::DType::kF16 || weight.dtype() == tensor::DType::kBF16);
  if (widened_inside) {
    if (!bias) return tensor::conv2d(x, weight, nullptr, params);
    // The filter stays in 16 bits, but the bias is still brought to f32, unlike in the matching
    // Linear case.
    QIRO_TRY(b, match_type(*bias, x));
    return tensor::conv2d(x, weight, &b, params);
  }
  QIRO_TRY(w, match_type(weight, x));
  if (!bias) return tensor::conv2d(x, w, nullptr, params);
  QIRO_TRY(b, match_type(*bias, x));
  return tensor::conv2d(x, w, &b, params);
}

Result<Conv2d> load_conv2d(const WeightBuilder& vs, int64_t in, int64_t out, int64_t kernel,
                           tensor::Conv2dParams params) {
  Conv2d c;
  QIRO_TRY(w, vs.get({out, in, kernel, kernel}, "weight"));
  QIRO_TRY(b, vs.get({out}, "bias"));
  c.weight = std::move(w);
  c.bias = std::move(b);
  c.params = params;
  return c;
}

Result<Tensor> GroupNorm::forward(const Tensor& x) const {
  QIRO_TRY(w, match_type(weight, x));
  QIRO_TRY(b, match_type(bias, x));
  return tensor::group_norm(x, groups, w, b, eps);
}

// Normalisation and SiLU run in one kernel call, so the caller must not apply the activation
// again.
Result<Tensor> GroupNorm::forward_silu(const Tensor& x) const {
  QIRO_TRY(w, match_type(weight, x));
  QIRO_TRY(b, match_type(bias, x));
  return tensor::group_norm_silu(x, groups, w, b, eps);
}

Result<Tensor> norm_silu_conv(const GroupNorm& norm, const Conv2d& conv, const Tensor& x) {
  QIRO_TRY(h, norm.forward_silu(x));
  return conv.forward(h);
}

Result<GroupNorm> load_group_norm(const WeightBuilder& vs, int64_t groups, int64_t channels,
                                  double eps) {
  // Testing groups first keeps the remainder from dividing by zero. 320 channels split into 32
  // groups of 10, while 330 are refused.
  if (groups < 1 || channels % groups != 0) {
    return tensor::make_error(fmt::format("group norm \"{}\": {} channels do not split into {} groups",
                                          vs.prefix(), channels, groups));
  }
  GroupNorm g;
  g.groups = groups;
  g.eps = eps;
  QIRO_TRY(w, vs.get({channels}, "weight"));
  QIRO_TRY(b, vs.get({channels}, "bias"));
  g.weight = std::move(w);
  g.bias = std::move(b);
  return g;
}

Result<Tensor> LayerNorm::forward(const Tensor& x) const {
  QIRO_TRY(w, match_type(weight, x));
  QIRO_TRY(b, match_type(bias, x));
  return tensor::layer_norm(x, &w, &b, eps);
}

namespace {

// Takes the first name that exists, so a wins when both are present. The error gives full names
// with the prefix, to show where in the model the lookup failed.
Result<Tensor> first_present(const WeightBuilder& scope, int64_t size, std::string_view a,
                             std::string_view b, double init) {
  for (std::string_view name : {a, b}) {
    if (scope.contains(name)) return scope.get_with_init({size}, name, init);
  }
  auto full = [&](std::string_view name) {
    return scope.prefix().empty() ? std::string(name) : fmt::format("{}.{}", scope.prefix(), name);
  };
  return tensor::make_error(
      fmt::format("Failed to find weight tensor \"{}\" or \"{}\"", full(a), full(b)));
}

}  // namespace

// Accepts either naming of the scale and the shift. The two are looked up separately, so a mixed
// pair such as "weight" with "beta" also loads.
Result<LayerNorm> load_norm_weight(uint64_t size, double eps, const WeightBuilder& scope) {
  const auto n = static_cast<int64_t>(size);
  QIRO_TRY(weight, first_present(scope, n, "weight", "gamma", 1.0));
  QIRO_TRY(bias, first_present(scope, n, "bias", "beta", 0.0));
  return LayerNorm{std::move(weight), std::move(bias), eps};
}

}  // namespace qiro::models
