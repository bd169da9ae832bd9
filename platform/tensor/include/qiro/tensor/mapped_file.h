// A read-only memory mapping of a whole file, shared by the tensors that
// view into it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>

#include "qiro/tensor/dtype.h"

namespace qiro::tensor {

class MappedFile {
 public:
  // Maps `path` read-only. Errors name the file.
  static Result<std::shared_ptr<const MappedFile>> open(const std::filesystem::path& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::span<const std::byte> bytes() const { return {data_, size_}; }
  const std::filesystem::path& path() const { return path_; }

 private:
  MappedFile() = default;
  const std::byte* data_ = nullptr;
  size_t size_ = 0;
  std::filesystem::path path_;
};

}  // namespace qiro::tensor
