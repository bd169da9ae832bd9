/*
 * Builds tensors as a shape, strides and an offset over reference-counted storage, and copies
 * values in and out of them. The factories build on empty, which takes a block from the block
 * cache and lays it out row-major, and then fill it through a pointer. Storage either owns its
 * block and gives it back on destruction, or borrows bytes and keeps their owner alive. Reading
 * out converts and packs the values first, so a strided view still comes out in row-major order.
 */
#include "qiro/tensor/tensor.h"

#include <cstring>

#include <fmt/format.h>

#include "block_cache.h"
#include "internal.h"
#include "qiro/tensor/ops.h"

namespace qiro::tensor {

std::string dims_text(std::span<const int64_t> dims) {
  return fmt::format("[{}]", fmt::join(dims, ", "));
}

// No dimensions give 1, the count of a scalar, and a zero dimension gives 0. Negative sizes must
// be rejected beforehand, as from_vector and from_bytes do.
int64_t element_count(std::span<const int64_t> dims) {
  int64_t n = 1;
  for (int64_t d : dims) n *= d;
  return n;
}

// Strides count elements and are built from the last axis back: {2, 3, 4} gives {12, 4, 1}.
Dims contiguous_strides(std::span<const int64_t> dims) {
  Dims s(dims.size());
  int64_t acc = 1;
  for (size_t i = dims.size(); i-- > 0;) {
    s[i] = acc;
    acc *= dims[i];
  }
  return s;
}

// The block is taken at its rounded size while size_ keeps the requested one; the destructor
// rounds size_ again to return the block under the same size.
std::shared_ptr<Storage> Storage::allocate(size_t bytes, Device device) {
  auto s = std::shared_ptr<Storage>(new Storage());
  s->data_ = static_cast<std::byte*>(detail::block_cache().take(detail::BlockCache::round(bytes)));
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

// Borrowed bytes are left alone; releasing owner_ lets go of them.
Storage::~Storage() {
  if (owned_) detail::block_cache().give(data_, detail::BlockCache::round(size_));
}

Tensor::Tensor(std::shared_ptr<Storage> storage, DType dtype, Dims shape, Dims strides,
               int64_t offset)
    : storage_(std::move(storage)),
      dtype_(dtype),
      shape_(std::move(shape)),
      strides_(std::move(strides)),
      offset_(offset) {}

// Negative d counts from the back: with rank 3, -1 reads axis 2. An index of -4 becomes -1, which
// size_t turns into a huge value that at() rejects.
int64_t Tensor::dim(int d) const {
  int r = d < 0 ? d + rank() : d;
  return shape_.at(size_t(r));
}

bool Tensor::is_contiguous() const {
  int64_t acc = 1;
  for (size_t i = shape_.size(); i-- > 0;) {
    // An axis of size 1 is never stepped along, so its stride does not matter: shape {3, 1, 4}
    // with strides {4, 99, 1} is contiguous.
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

// An undefined tensor and a failed conversion both give an empty vector, the same result as a
// tensor without elements.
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
  // The memcpy below reads one packed run, so a view with other strides has to be laid out first.
  Tensor t = contiguous(*c);
  out.resize(size_t(t.numel()));
  if (!out.empty()) std::memcpy(out.data(), t.raw(), out.size() * sizeof(T));
  return out;
}

// The template body lives in this file, so other files can link only the types listed here. A new
// one also needs its own arm in the dtype chain, whose last arm takes whatever is left as kF64.
template std::vector<uint8_t> Tensor::to_vector<uint8_t>() const;
template std::vector<uint32_t> Tensor::to_vector<uint32_t>() const;
template std::vector<int64_t> Tensor::to_vector<int64_t>() const;
template std::vector<float> Tensor::to_vector<float>() const;
template std::vector<double> Tensor::to_vector<double>() const;

// The value passes through double, so an integer beyond 2^53 may come back rounded.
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
  // Must come before shape is moved into the constructor.
  Dims strides = contiguous_strides(shape);
  return Tensor(std::move(storage), dtype, std::move(shape), std::move(strides), 0);
}

Tensor zeros(Dims shape, DType dtype, Device device) {
  Tensor t = empty(std::move(shape), dtype, device);
  // Zero bytes read as 0 in integer and IEEE float types alike, so no dispatch on dtype is needed.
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
  // The end is excluded: 0 to 1 by 0.3 gives ceil(3.33) = 4 values, the last 0.9. A step pointing
  // away from end makes the count negative, which yields an empty tensor.
  double count = std::ceil((end - start) / step);
  int64_t n = count > 0 ? int64_t(count) : 0;
  Tensor t = empty({n}, dtype, device);
  detail::visit_plain(dtype, [&](auto tag) {
    using T = decltype(tag);
    T* p = t.data<T>();
    // Computed from start each time rather than by repeated addition, so rounding errors do not
    // build up.
    for (int64_t i = 0; i < n; ++i) p[i] = detail::from_value<T>(start + double(i) * step);
  });
  return t;
}

template <class T>
Result<Tensor> from_vector(std::span<const T> values, Dims shape) {
  // Checked before the product is taken, since two negatives cancel: {-2, -3} would otherwise
  // match 6 values.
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
  // Blocks run along the last axis, so each row must hold whole ones. With blocks of 32, {2, 48}
  // is refused although its 96 elements would fill three.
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

// Merges neighbouring axes that all operands walk as one run, leaving fewer, longer loops. Strides
// {12, 4, 1} over {2, 3, 4} become {1} over {24}; with a second operand at {0, 4, 1} the first
// axis stays apart, giving {2, 12} with {12, 1} and {0, 1}.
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
        // The merged axis steps through the inner elements, so it takes the inner stride.
        for (size_t k = 0; k < strides.size(); ++k) nst[k].back() = (*strides[k])[i];
        continue;
      }
    }
    ns.push_back(shape[i]);
    for (size_t k = 0; k < strides.size(); ++k) nst[k].push_back((*strides[k])[i]);
  }
  // A scalar or an all-ones shape keeps one axis of length 1, so callers always have an axis to
  // loop over.
  if (ns.empty()) {
    ns.push_back(1);
    for (auto& s : nst) s.push_back(1);
  }
  shape = std::move(ns);
  for (size_t k = 0; k < strides.size(); ++k) *strides[k] = std::move(nst[k]);
}

// Shares the storage without copying. The caller must ensure that t is contiguous and that shape
// has the same element count; neither is checked here.
Tensor make_contiguous_view(const Tensor& t, Dims shape) {
  Dims strides = contiguous_strides(shape);
  return Tensor(t.storage(), t.dtype(), std::move(shape), std::move(strides), t.offset());
}

}  // namespace detail
}  // namespace qiro::tensor
