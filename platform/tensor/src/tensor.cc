#include "qiro/tensor/tensor.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <new>

#include <sys/mman.h>

#include <fmt/format.h>

#include "internal.h"
#include "qiro/tensor/ops.h"

namespace qiro::tensor {

std::string dims_text(std::span<const int64_t> dims) {
  return fmt::format("[{}]", fmt::join(dims, ", "));
}

int64_t element_count(std::span<const int64_t> dims) {
  int64_t n = 1;
  for (int64_t d : dims) n *= d;
  return n;
}

Dims contiguous_strides(std::span<const int64_t> dims) {
  Dims s(dims.size());
  int64_t acc = 1;
  for (size_t i = dims.size(); i-- > 0;) {
    s[i] = acc;
    acc *= dims[i];
  }
  return s;
}

#if defined(__SANITIZE_ADDRESS__)
#define QIRO_TENSOR_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QIRO_TENSOR_ASAN 1
#endif
#endif

namespace {

// Large blocks are kept for reuse once freed: a model runs the same shapes
// step after step, and fresh pages from the kernel (a fault per page) cost
// more than the arithmetic of a simple kernel over them. Blocks are reused
// only at exactly the same rounded size; at most kCacheLimit bytes are kept.
// Sanitizer builds skip the cache so use-after-free stays visible.
class BlockCache {
 public:
  static constexpr size_t kMinCached = size_t(1) << 20;
  static constexpr size_t kCacheLimit = size_t(1) << 30;

  // Blocks from this size up are mapped on their own, aligned to 2 MiB and
  // marked for transparent huge pages: a map of a large model's feature
  // maps is hundreds of megabytes, and faulting it in 4 KiB at a time (and
  // then walking it through as many TLB entries) costs more than the
  // kernels that fill it.
  static constexpr size_t kMapped = size_t(4) << 20;
  static constexpr size_t kHugePage = size_t(2) << 20;

  static size_t mapped_length(size_t rounded) { return (rounded + kHugePage - 1) / kHugePage * kHugePage; }

  static void* map_huge(size_t rounded) {
    const size_t len = mapped_length(rounded);
    void* raw = mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    const size_t head = aligned - start;
    if (head > 0) munmap(raw, head);
    if (kHugePage - head > 0) munmap(reinterpret_cast<void*>(aligned + len), kHugePage - head);
    madvise(reinterpret_cast<void*>(aligned), len, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
  }

  static size_t round(size_t bytes) {
    size_t b = std::max<size_t>(bytes, 1);
    if (b < kMinCached) return (b + 63) / 64 * 64;
    return (b + 65535) / 65536 * 65536;
  }

  void* take(size_t rounded) {
#if !defined(QIRO_TENSOR_ASAN)
    if (rounded >= kMinCached) {
      std::lock_guard lock(mutex_);
      auto it = free_.find(rounded);
      if (it != free_.end() && !it->second.empty()) {
        void* p = it->second.back();
        it->second.pop_back();
        cached_ -= rounded;
        return p;
      }
    }
#endif
#if !defined(QIRO_TENSOR_ASAN)
    if (rounded >= kMapped) return map_huge(rounded);
#endif
    void* p = std::aligned_alloc(64, rounded);
    if (!p) throw std::bad_alloc();
    return p;
  }

  void give(void* p, size_t rounded) {
#if !defined(QIRO_TENSOR_ASAN)
    if (rounded >= kMinCached) {
      std::lock_guard lock(mutex_);
      if (cached_ + rounded <= kCacheLimit) {
        free_[rounded].push_back(p);
        cached_ += rounded;
        return;
      }
    }
    if (rounded >= kMapped) {
      munmap(p, mapped_length(rounded));
      return;
    }
#endif
    std::free(p);
  }

 private:
  std::mutex mutex_;
  std::map<size_t, std::vector<void*>> free_;
  size_t cached_ = 0;
};

BlockCache& block_cache() {
  // Never destroyed: storages may be freed during static destruction.
  static BlockCache* cache = new BlockCache();
  return *cache;
}

}  // namespace

std::shared_ptr<Storage> Storage::allocate(size_t bytes, Device device) {
  auto s = std::shared_ptr<Storage>(new Storage());
  s->data_ = static_cast<std::byte*>(block_cache().take(BlockCache::round(bytes)));
  s->size_ = bytes;
  s->owned_ = true;
  s->device_ = device;
  return s;
}

std::shared_ptr<Storage> Storage::borrow(const std::byte* data, size_t bytes,
                                         std::shared_ptr<const void> owner, Device device) {
  auto s = std::shared_ptr<Storage>(new Storage());
  s->data_ = const_cast<std::byte*>(data);
  s->size_ = bytes;
  s->owner_ = std::move(owner);
  s->device_ = device;
  return s;
}

Storage::~Storage() {
  if (owned_) block_cache().give(data_, BlockCache::round(size_));
}

Tensor::Tensor(std::shared_ptr<Storage> storage, DType dtype, Dims shape, Dims strides,
               int64_t offset)
    : storage_(std::move(storage)),
      dtype_(dtype),
      shape_(std::move(shape)),
      strides_(std::move(strides)),
      offset_(offset) {}

int64_t Tensor::dim(int d) const {
  int r = d < 0 ? d + rank() : d;
  return shape_.at(size_t(r));
}

bool Tensor::is_contiguous() const {
  int64_t acc = 1;
  for (size_t i = shape_.size(); i-- > 0;) {
    if (shape_[i] != 1 && strides_[i] != acc) return false;
    acc *= shape_[i];
  }
  return true;
}

std::byte* Tensor::raw() const {
  if (!storage_) return nullptr;
  if (is_quantized(dtype_)) return storage_->data() + offset_ * block_bytes(dtype_);
  return storage_->data() + offset_ * block_bytes(dtype_);
}

template <class T>
std::vector<T> Tensor::to_vector() const {
  std::vector<T> out;
  if (!defined()) return out;
  DType target = std::is_same_v<T, uint8_t>    ? DType::kU8
                 : std::is_same_v<T, uint32_t> ? DType::kU32
                 : std::is_same_v<T, int64_t>  ? DType::kI64
                 : std::is_same_v<T, float>    ? DType::kF32
                                               : DType::kF64;
  auto c = to_dtype(*this, target);
  if (!c) return out;
  Tensor t = contiguous(*c);
  out.resize(size_t(t.numel()));
  if (!out.empty()) std::memcpy(out.data(), t.raw(), out.size() * sizeof(T));
  return out;
}

template std::vector<uint8_t> Tensor::to_vector<uint8_t>() const;
template std::vector<uint32_t> Tensor::to_vector<uint32_t>() const;
template std::vector<int64_t> Tensor::to_vector<int64_t>() const;
template std::vector<float> Tensor::to_vector<float>() const;
template std::vector<double> Tensor::to_vector<double>() const;

Result<double> Tensor::item() const {
  if (numel() != 1) {
    return make_error(fmt::format("item: tensor of shape {} has {} elements, not 1",
                                  dims_text(shape_), numel()));
  }
  return to_vector<double>().at(0);
}

std::string Tensor::debug_string() const {
  return fmt::format("Tensor({}, {}, {})", dtype_name(dtype_), dims_text(shape_),
                     device_name(device()));
}

Tensor empty(Dims shape, DType dtype, Device device) {
  int64_t n = element_count(shape);
  auto storage = Storage::allocate(size_t(storage_bytes(dtype, n)), device);
  Dims strides = contiguous_strides(shape);
  return Tensor(std::move(storage), dtype, std::move(shape), std::move(strides), 0);
}

Tensor zeros(Dims shape, DType dtype, Device device) {
  Tensor t = empty(std::move(shape), dtype, device);
  std::memset(t.raw(), 0, size_t(t.nbytes()));
  return t;
}

Tensor full(Dims shape, double value, DType dtype, Device device) {
  Tensor t = empty(std::move(shape), dtype, device);
  int64_t n = t.numel();
  detail::visit_plain(dtype, [&](auto tag) {
    using T = decltype(tag);
    T v = detail::from_value<T>(value);
    T* p = t.data<T>();
    for (int64_t i = 0; i < n; ++i) p[i] = v;
  });
  return t;
}

Tensor ones(Dims shape, DType dtype, Device device) {
  return full(std::move(shape), 1.0, dtype, device);
}

Result<Tensor> arange(double start, double end, double step, DType dtype, Device device) {
  if (step == 0 || !std::isfinite(start) || !std::isfinite(end) || !std::isfinite(step)) {
    return make_error("arange: step must be non-zero and bounds finite");
  }
  if (is_quantized(dtype)) return detail::type_error("arange", dtype);
  double count = std::ceil((end - start) / step);
  int64_t n = count > 0 ? int64_t(count) : 0;
  Tensor t = empty({n}, dtype, device);
  detail::visit_plain(dtype, [&](auto tag) {
    using T = decltype(tag);
    T* p = t.data<T>();
    for (int64_t i = 0; i < n; ++i) p[i] = detail::from_value<T>(start + double(i) * step);
  });
  return t;
}

template <class T>
Result<Tensor> from_vector(std::span<const T> values, Dims shape) {
  for (int64_t d : shape) {
    if (d < 0) return make_error(fmt::format("from_vector: bad shape {}", dims_text(shape)));
  }
  if (int64_t(values.size()) != element_count(shape)) {
    return make_error(fmt::format("from_vector: {} values do not fill shape {}",
                                  values.size(), dims_text(shape)));
  }
  DType dtype = std::is_same_v<T, uint8_t>    ? DType::kU8
                : std::is_same_v<T, uint32_t> ? DType::kU32
                : std::is_same_v<T, int64_t>  ? DType::kI64
                : std::is_same_v<T, float>    ? DType::kF32
                                              : DType::kF64;
  Tensor t = empty(std::move(shape), dtype);
  if (!values.empty()) std::memcpy(t.raw(), values.data(), values.size_bytes());
  return t;
}

template Result<Tensor> from_vector<uint8_t>(std::span<const uint8_t>, Dims);
template Result<Tensor> from_vector<uint32_t>(std::span<const uint32_t>, Dims);
template Result<Tensor> from_vector<int64_t>(std::span<const int64_t>, Dims);
template Result<Tensor> from_vector<float>(std::span<const float>, Dims);
template Result<Tensor> from_vector<double>(std::span<const double>, Dims);

Result<Tensor> from_bytes(std::span<const std::byte> bytes, DType dtype, Dims shape) {
  for (int64_t d : shape) {
    if (d < 0) return make_error(fmt::format("from_bytes: bad shape {}", dims_text(shape)));
  }
  int64_t n = element_count(shape);
  if (is_quantized(dtype) && (shape.empty() || shape.back() % block_elements(dtype) != 0)) {
    return make_error(fmt::format("from_bytes: last axis of {} is not a multiple of the {} block of {}",
                                  dims_text(shape), block_elements(dtype), dtype_name(dtype)));
  }
  if (int64_t(bytes.size()) != storage_bytes(dtype, n)) {
    return make_error(fmt::format("from_bytes: {} bytes do not match {} of shape {} ({} bytes)",
                                  bytes.size(), dtype_name(dtype), dims_text(shape),
                                  storage_bytes(dtype, n)));
  }
  Tensor t = empty(std::move(shape), dtype);
  if (!bytes.empty()) std::memcpy(t.raw(), bytes.data(), bytes.size());
  return t;
}

namespace detail {

void coalesce(Dims& shape, std::vector<Dims*> strides) {
  Dims ns;
  std::vector<Dims> nst(strides.size());
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 1) continue;
    if (!ns.empty()) {
      bool merge = true;
      for (size_t k = 0; k < strides.size(); ++k) {
        if (nst[k].back() != (*strides[k])[i] * shape[i]) merge = false;
      }
      if (merge) {
        ns.back() *= shape[i];
        for (size_t k = 0; k < strides.size(); ++k) nst[k].back() = (*strides[k])[i];
        continue;
      }
    }
    ns.push_back(shape[i]);
    for (size_t k = 0; k < strides.size(); ++k) nst[k].push_back((*strides[k])[i]);
  }
  if (ns.empty()) {
    ns.push_back(1);
    for (auto& s : nst) s.push_back(1);
  }
  shape = std::move(ns);
  for (size_t k = 0; k < strides.size(); ++k) *strides[k] = std::move(nst[k]);
}

Tensor make_contiguous_view(const Tensor& t, Dims shape) {
  Dims strides = contiguous_strides(shape);
  return Tensor(t.storage(), t.dtype(), std::move(shape), std::move(strides), t.offset());
}

}  // namespace detail
}  // namespace qiro::tensor
