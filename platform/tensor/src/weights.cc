/*
 * Serves weights by name, shape and type, whatever holds them. A WeightBuilder is a light value
 * made of a shared source, a name prefix, a type and a device; deriving a builder copies it and
 * keeps the same source. A request joins prefix and name and goes to the source, which for stored
 * weights finds the tensor, compares its shape and converts it. The recording source works from
 * shapes alone and notes which names were asked for, so a model can be checked against a manifest.
 */
#include "qiro/tensor/weights.h"

#include <fmt/format.h>

#include "internal.h"
#include "qiro/base/try.h"

namespace qiro::tensor {
namespace {

// The where text follows the quoted name directly, so it is either empty or starts with a space.
std::unexpected<Error> shape_error(const std::string& name, const Dims& want, const Dims& have,
                                   std::string_view where) {
  return make_error(fmt::format("shape mismatch for \"{}\"{}: expected {}, got {}", name, where,
                                dims_text(want), dims_text(have)));
}

// Quantized tensors keep their stored type, so the result may differ from the dtype asked for;
// callers have to look at the tensor's own type.
Result<Tensor> convert(const Tensor& t, DType dtype) {
  if (is_quantized(t.dtype())) return t;
  return to_dtype(t, dtype);
}

class SafetensorsSource : public WeightSource {
 public:
  explicit SafetensorsSource(SafetensorsSet set) : set_(std::move(set)) {}
  bool contains(const std::string& name) const override { return set_.contains(name); }
  // The initial value is ignored: a missing name is an error, not a cue to fill in a default.
  Result<Tensor> get(const std::string& name, const Dims& shape, DType dtype, double) override {
    auto t = set_.tensor(name);
    if (!t) return t;
    // Shapes must match exactly, with no broadcasting: {4, 1} is refused where {4} is wanted.
    if (t->shape() != shape) return shape_error(name, shape, t->shape(), "");
    return convert(*t, dtype);
  }

 private:
  SafetensorsSet set_;
};

class GgufSource : public WeightSource {
 public:
  explicit GgufSource(GgufFile f) : file_(std::move(f)) {}
  bool contains(const std::string& name) const override {
    return file_.content().tensor_info(name) != nullptr;
  }
  Result<Tensor> get(const std::string& name, const Dims& shape, DType dtype, double) override {
    auto t = file_.tensor(name);
    if (!t) return t;
    if (t->shape() != shape) {
      return shape_error(name, shape, t->shape(), fmt::format(" in {}", file_.path().string()));
    }
    return convert(*t, dtype);
  }

 private:
  GgufFile file_;
};

// A quantized tensor is returned sharing its storage with the map entry, so writing to it would
// change what later requests see.
class MemorySource : public WeightSource {
 public:
  explicit MemorySource(std::map<std::string, Tensor> t) : tensors_(std::move(t)) {}
  bool contains(const std::string& name) const override { return tensors_.count(name) != 0; }
  Result<Tensor> get(const std::string& name, const Dims& shape, DType dtype, double) override {
    auto it = tensors_.find(name);
    if (it == tensors_.end()) return make_error(fmt::format("cannot find tensor \"{}\"", name));
    if (it->second.shape() != shape) return shape_error(name, shape, it->second.shape(), "");
    return convert(it->second, dtype);
  }

 private:
  std::map<std::string, Tensor> tensors_;
};

// Has every name and makes each tensor on request, at whatever shape is asked. Of the sources
// here, only this one uses the initial value.
class ZerosSource : public WeightSource {
 public:
  bool contains(const std::string&) const override { return true; }
  Result<Tensor> get(const std::string&, const Dims& shape, DType dtype, double init) override {
    return full(shape, init, dtype);
  }
};

class RecordingSource : public WeightSource {
 public:
  explicit RecordingSource(std::map<std::string, Dims> m) : manifest_(std::move(m)) {}
  bool contains(const std::string& name) const override { return manifest_.count(name) != 0; }
  Result<Tensor> get(const std::string& name, const Dims& shape, DType dtype, double) override {
    auto it = manifest_.find(name);
    if (it == manifest_.end()) return make_error(fmt::format("cannot find tensor \"{}\" in the manifest", name));
    if (it->second != shape) return shape_error(name, shape, it->second, " in the manifest");
    {
      // Only the set needs the lock, as manifest_ does not change after construction. Requests
      // that failed above are not recorded, so their names still count as unused.
      std::lock_guard lock(mutex_);
      requested_.insert(name);
    }
    // One element backs the whole shape: with all strides 0, every index lands on it, so even a
    // {4096, 4096} weight costs a single value. That needs a plain type, hence kF32 in place of a
    // quantized one.
    Tensor one = zeros({1}, is_quantized(dtype) ? DType::kF32 : dtype);
    Dims strides(shape.size(), 0);
    return Tensor(one.storage(), one.dtype(), shape, std::move(strides), 0);
  }
  std::vector<std::string> requested() const {
    std::lock_guard lock(mutex_);
    return {requested_.begin(), requested_.end()};
  }
  // Meaningful only once the model has made all its requests; before that, names still to come are
  // listed too.
  std::vector<std::string> unused() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [k, v] : manifest_) {
      if (!requested_.count(k)) out.push_back(k);
    }
    return out;
  }

 private:
  std::map<std::string, Dims> manifest_;
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::set<std::string> requested_;
};

}  // namespace

Result<WeightBuilder> WeightBuilder::from_safetensors(std::span<const std::filesystem::path> paths,
                                                      DType dtype, Device device) {
  QIRO_TRY(set, SafetensorsSet::open(paths));
  // Comes after the open, so a file that cannot be opened is reported first, whatever the device.
  if (!is_cpu(device)) return make_error(fmt::format("weights: {} is not available", device_name(device)));
  WeightBuilder b;
  b.source_ = std::make_shared<SafetensorsSource>(std::move(set));
  b.dtype_ = dtype;
  b.device_ = device;
  return b;
}

Result<WeightBuilder> WeightBuilder::from_gguf(const std::filesystem::path& path, DType dtype,
                                               Device device) {
  QIRO_TRY(f, GgufFile::open(path));
  return from_gguf(std::move(f), dtype, device);
}

Result<WeightBuilder> WeightBuilder::from_gguf(GgufFile file, DType dtype, Device device) {
  if (!is_cpu(device)) return make_error(fmt::format("weights: {} is not available", device_name(device)));
  WeightBuilder b;
  b.source_ = std::make_shared<GgufSource>(std::move(file));
  b.dtype_ = dtype;
  b.device_ = device;
  return b;
}

// Cannot fail here; a missing name or a wrong shape shows up only when get is called.
WeightBuilder WeightBuilder::from_tensors(std::map<std::string, Tensor> tensors, DType dtype,
                                          Device device) {
  WeightBuilder b;
  b.source_ = std::make_shared<MemorySource>(std::move(tensors));
  b.dtype_ = dtype;
  b.device_ = device;
  return b;
}

WeightBuilder WeightBuilder::zeros(DType dtype, Device device) {
  WeightBuilder b;
  b.source_ = std::make_shared<ZerosSource>();
  b.dtype_ = dtype;
  b.device_ = device;
  return b;
}

// A null source is accepted: contains then answers false and get returns an error.
WeightBuilder WeightBuilder::from_source(std::shared_ptr<WeightSource> source, DType dtype,
                                         Device device) {
  WeightBuilder b;
  b.source_ = std::move(source);
  b.dtype_ = dtype;
  b.device_ = device;
  return b;
}

WeightBuilder WeightBuilder::recording(std::map<std::string, Dims> manifest, DType dtype) {
  WeightBuilder b;
  b.source_ = std::make_shared<RecordingSource>(std::move(manifest));
  b.dtype_ = dtype;
  return b;
}

// Collects names and shapes without loading tensors, in the form that recording takes.
Result<std::map<std::string, Dims>> WeightBuilder::manifest_of(
    std::span<const std::filesystem::path> paths) {
  QIRO_TRY(set, SafetensorsSet::open(paths));
  std::map<std::string, Dims> out;
  for (const auto& n : set.names()) out[n] = set.entry(n)->shape;
  return out;
}

// Prefixes nest: pp("a").pp("b") followed by a get of "c" asks the source for "a.b.c". The
// original builder is unchanged.
WeightBuilder WeightBuilder::pp(std::string_view name) const {
  WeightBuilder b = *this;
  b.prefix_ = full_name(name);
  return b;
}

WeightBuilder WeightBuilder::with_dtype(DType dtype) const {
  WeightBuilder b = *this;
  b.dtype_ = dtype;
  return b;
}

std::string WeightBuilder::full_name(std::string_view name) const {
  // Without this case, names at the root would start with a dot.
  if (prefix_.empty()) return std::string(name);
  return fmt::format("{}.{}", prefix_, name);
}

bool WeightBuilder::contains(std::string_view name) const {
  return source_ && source_->contains(full_name(name));
}

Result<Tensor> WeightBuilder::get(const Dims& shape, std::string_view name) const {
  return get_with_init(shape, name, 0.0);
}

// The initial value reaches every source, but those backed by stored tensors ignore it.
Result<Tensor> WeightBuilder::get_with_init(const Dims& shape, std::string_view name,
                                            double init) const {
  if (!source_) return make_error("weights: empty builder");
  return source_->get(full_name(name), shape, dtype_, init);
}

std::vector<std::string> WeightBuilder::requested() const {
  // The cast gives null for other kinds of source and for an empty builder, and both then report
  // an empty list.
  auto* r = dynamic_cast<RecordingSource*>(source_.get());
  return r ? r->requested() : std::vector<std::string>{};
}

std::vector<std::string> WeightBuilder::unused() const {
  auto* r = dynamic_cast<RecordingSource*>(source_.get());
  return r ? r->unused() : std::vector<std::string>{};
}

}  // namespace qiro::tensor
