/*
 * Finds out which weights a model asks for, and in what shapes, by running its build function
 * against a source that holds no real data. The build's requests fill a map from name to shape,
 * which is returned once the build succeeds; a failed build returns its error instead.
 */
#include "qiro/core/models/common/weight_manifest.h"

#include <mutex>
#include <utility>

#include "qiro/base/try.h"
#include "qiro/tensor/ops.h"

namespace qiro::models {

using tensor::DType;
using tensor::Dims;
using tensor::Result;
using tensor::Tensor;

namespace {

// Answers every lookup with a zero broadcast to the shape asked for and
// remembers the name and shape.
class ShapeRecorder : public tensor::WeightSource {
 public:
  explicit ShapeRecorder(std::function<bool(const std::string&)> contains)
      : contains_(std::move(contains)) {}
  bool contains(const std::string& name) const override { return !contains_ || contains_(name); }
  Result<Tensor> get(const std::string& name, const Dims& shape, DType dtype, double) override {
    {
      std::lock_guard lock(mutex_);
      // A name asked for twice keeps the shape of the last request.
      manifest_[name] = shape;
    }
    Tensor one = tensor::zeros({1}, dtype);
    // Strides of 0 map every index to the same element, so a 4096 × 4096 f32 weight costs 4 bytes
    // of storage instead of 64 MiB.
    return Tensor(one.storage(), dtype, shape, Dims(shape.size(), 0), 0);
  }
  WeightManifest manifest() const {
    std::lock_guard lock(mutex_);
    return manifest_;
  }

 private:
  std::function<bool(const std::string&)> contains_;
  mutable std::mutex mutex_;
  WeightManifest manifest_;
};

}  // namespace

Result<WeightManifest> record_manifest(
    const std::function<Result<void>(const tensor::WeightBuilder&)>& build,
    const std::function<bool(const std::string&)>& contains) {
  // The shared pointer keeps the recorder alive after the builder made from it is gone, so the
  // manifest can still be read.
  auto rec = std::make_shared<ShapeRecorder>(contains);
  QIRO_TRY_VOID(build(tensor::WeightBuilder::from_source(rec, DType::kF32)));
  return rec->manifest();
}

}  // namespace qiro::models
