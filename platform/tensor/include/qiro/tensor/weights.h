// The weight builder: a model's view of its weights under a dotted name
// prefix. Each lookup names the shape it expects; the builder checks it and
// converts the tensor to the builder's type and device.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "qiro/tensor/gguf.h"
#include "qiro/tensor/safetensors.h"
#include "qiro/tensor/tensor.h"

namespace qiro::tensor {

// Where a builder's tensors come from. Implementations are thread-safe.
class WeightSource {
 public:
  virtual ~WeightSource() = default;
  virtual bool contains(const std::string& name) const = 0;
  // The tensor stored under `name`, checked against `shape`. `init` is the
  // value a source that creates tensors fills them with (others ignore it).
  virtual Result<Tensor> get(const std::string& name, const Dims& shape, DType dtype,
                             double init) = 0;
};

class WeightBuilder {
 public:
  // Reads memory-mapped safetensors files (one or several shards).
  static Result<WeightBuilder> from_safetensors(std::span<const std::filesystem::path> paths,
                                                DType dtype, Device device = cpu_device());
  // Reads a GGUF file; quantised tensors keep their type (`get` converts
  // only plain types to the builder's type).
  static Result<WeightBuilder> from_gguf(const std::filesystem::path& path, DType dtype,
                                         Device device = cpu_device());
  // The same over a file already open (the caller read its metadata); the
  // builder shares the file's mapping.
  static Result<WeightBuilder> from_gguf(GgufFile file, DType dtype, Device device = cpu_device());
  // Serves tensors held in memory.
  static WeightBuilder from_tensors(std::map<std::string, Tensor> tensors, DType dtype,
                                    Device device = cpu_device());
  // Creates every requested tensor filled with its init value (0 unless
  // given): for building a model without weights.
  static WeightBuilder zeros(DType dtype, Device device = cpu_device());
  // Checks keys and shapes against a manifest (name → shape) without
  // loading any data: every tensor it returns is one zero broadcast to the
  // shape. requested() and unused() tell what the model asked for.
  static WeightBuilder recording(std::map<std::string, Dims> manifest, DType dtype);
  // Serves tensors from a source of the caller's own (a recorder, a fake).
  static WeightBuilder from_source(std::shared_ptr<WeightSource> source, DType dtype,
                                   Device device = cpu_device());
  // The manifest of a set of safetensors files, from their headers only.
  static Result<std::map<std::string, Dims>> manifest_of(
      std::span<const std::filesystem::path> paths);

  // The same source under prefix + "." + name.
  WeightBuilder pp(std::string_view name) const;
  const std::string& prefix() const { return prefix_; }
  DType dtype() const { return dtype_; }
  Device device() const { return device_; }
  WeightBuilder with_dtype(DType dtype) const;

  bool contains(std::string_view name) const;
  // The tensor under prefix.name with exactly `shape`; errors name the key
  // (and the file for file sources), the expected and the stored shape.
  Result<Tensor> get(const Dims& shape, std::string_view name) const;
  Result<Tensor> get_with_init(const Dims& shape, std::string_view name, double init) const;

  // Recording builders: keys asked for, and manifest keys never asked for.
  std::vector<std::string> requested() const;
  std::vector<std::string> unused() const;

 private:
  std::string full_name(std::string_view name) const;

  std::shared_ptr<WeightSource> source_;
  std::string prefix_;
  DType dtype_ = DType::kF32;
  Device device_;
};

}  // namespace qiro::tensor
