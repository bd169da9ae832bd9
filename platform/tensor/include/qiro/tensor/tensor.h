// Tensors: a shape and strides over shared storage, so views share memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "qiro/tensor/device.h"
#include "qiro/tensor/dtype.h"

namespace qiro::tensor {

using Dims = std::vector<int64_t>;

// "[2, 3, 4]"
std::string dims_text(std::span<const int64_t> dims);
int64_t element_count(std::span<const int64_t> dims);
// Row-major strides (in elements) of a contiguous tensor of these dims.
Dims contiguous_strides(std::span<const int64_t> dims);

// A block of bytes on a device, 64-byte aligned. Either owned (allocated
// here) or borrowed from something the storage keeps alive (a mapped file).
// Borrowed storage may be read-only: kernels never write into an input.
// Freed tensor storage is kept for reuse by the next tensors of the same
// size (a model runs the same shapes step after step). This hands every
// kept block back to the system: for a run that moves on to work of other
// shapes (a model dropped, the next one about to run), whose blocks the
// kept ones would only sit beside.
void release_kept_storage();

class Storage {
 public:
  // Uninitialised bytes; aborts like operator new when memory runs out.
  static std::shared_ptr<Storage> allocate(size_t bytes, Device device = cpu_device());
  // Wraps `bytes` bytes at `data`; `owner` is kept alive as long as the
  // storage is.
  static std::shared_ptr<Storage> borrow(const std::byte* data, size_t bytes,
                                         std::shared_ptr<const void> owner,
                                         Device device = cpu_device());
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  std::byte* data() const { return data_; }
  size_t size() const { return size_; }
  Device device() const { return device_; }
  // False for storage borrowed from something else (a mapped file).
  bool owned() const { return owned_; }

 private:
  Storage() = default;
  std::byte* data_ = nullptr;
  size_t size_ = 0;
  bool owned_ = false;
  Device device_;
  std::shared_ptr<const void> owner_;
};

// A tensor is cheap to copy (copies share storage). Plain-type tensors may
// have any strides (in elements, possibly 0 for broadcast axes); tensors of
// a quantised type are always contiguous rows of whole blocks, and only
// conversion, narrowing of the first axis, reshaping, embedding and linear
// take them. A default-constructed tensor is undefined (`defined()` false).
class Tensor {
 public:
  Tensor() = default;
  Tensor(std::shared_ptr<Storage> storage, DType dtype, Dims shape, Dims strides,
         int64_t offset);

  bool defined() const { return storage_ != nullptr; }
  DType dtype() const { return dtype_; }
  Device device() const { return storage_ ? storage_->device() : cpu_device(); }
  const Dims& shape() const { return shape_; }
  const Dims& strides() const { return strides_; }
  // Offset of the first element in the storage, in elements (in blocks for
  // quantised types).
  int64_t offset() const { return offset_; }
  int rank() const { return int(shape_.size()); }
  // Length of axis `d`; negative counts from the end (-1 is the last).
  int64_t dim(int d) const;
  int64_t numel() const { return element_count(shape_); }
  bool is_contiguous() const;
  const std::shared_ptr<Storage>& storage() const { return storage_; }

  // Address of the first element.
  std::byte* raw() const;
  template <class T>
  T* data() const {
    return reinterpret_cast<T*>(raw());
  }
  // Bytes a contiguous tensor of this shape and type occupies.
  int64_t nbytes() const { return storage_bytes(dtype_, numel()); }

  // Copies the elements out in row-major order, converted to T (one of
  // uint8_t, uint32_t, int64_t, float, double). Quantised types are
  // dequantised.
  template <class T>
  std::vector<T> to_vector() const;
  // The single element of a tensor with one element, as double.
  Result<double> item() const;

  std::string debug_string() const;

 private:
  std::shared_ptr<Storage> storage_;
  DType dtype_ = DType::kF32;
  Dims shape_;
  Dims strides_;
  int64_t offset_ = 0;
};

// Creation. Shapes may contain zeros (empty tensors); negative lengths are
// rejected by the Result-returning forms.
Tensor empty(Dims shape, DType dtype, Device device = cpu_device());
Tensor zeros(Dims shape, DType dtype, Device device = cpu_device());
Tensor ones(Dims shape, DType dtype, Device device = cpu_device());
Tensor full(Dims shape, double value, DType dtype, Device device = cpu_device());
// [start, end) by step, like Python's range, for any plain type.
Result<Tensor> arange(double start, double end, double step, DType dtype,
                      Device device = cpu_device());
// Copies host values; values.size() must equal the element count.
template <class T>
Result<Tensor> from_vector(std::span<const T> values, Dims shape);
template <class T>
Result<Tensor> from_vector(std::initializer_list<T> values, Dims shape) {
  return from_vector<T>(std::span<const T>(values.begin(), values.size()), std::move(shape));
}
// Copies raw little-endian bytes of `dtype`; the size must match the shape.
Result<Tensor> from_bytes(std::span<const std::byte> bytes, DType dtype, Dims shape);

}  // namespace qiro::tensor
