/*
 * Lets a model look up weights under its own names while the underlying builder stores them under
 * others. The wrapper translates each name and passes the request on.
 */
#include "qiro/core/models/common/weight_names.h"

namespace qiro::models {
namespace {

class RenamingSource : public tensor::WeightSource {
 public:
  RenamingSource(tensor::WeightBuilder inner, WeightRename rename)
      : inner_(std::move(inner)), rename_(std::move(rename)) {}
  bool contains(const std::string& name) const override { return inner_.contains(rename_(name)); }
  tensor::Result<tensor::Tensor> get(const std::string& name, const tensor::Dims& shape, tensor::DType dtype,
                                     double init) override {
    // The requested dtype is set on the inner builder, so it overrides that builder's own.
    return inner_.with_dtype(dtype).get_with_init(shape, rename_(name), init);
  }

 private:
  tensor::WeightBuilder inner_;
  WeightRename rename_;
};

}  // namespace

tensor::WeightBuilder renamed_weights(const tensor::WeightBuilder& inner, WeightRename rename) {
  // Without a rename function the inner builder is returned unwrapped.
  if (!rename) return inner;
  return tensor::WeightBuilder::from_source(std::make_shared<RenamingSource>(inner, std::move(rename)),
                                            inner.dtype(), inner.device());
}

}  // namespace qiro::models
