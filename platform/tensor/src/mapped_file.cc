/*
 * Maps a regular file read-only into memory and returns it behind a shared pointer; the mapping is
 * released when the last owner lets go.
 */
#include "qiro/tensor/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace qiro::tensor {

Result<std::shared_ptr<const MappedFile>> MappedFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return make_error(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = errno;
    ::close(fd);
    return make_error(fmt::format("cannot read {}: {}", path.string(),
                                  e ? std::strerror(e) : "not a regular file"));
  }
  auto m = std::shared_ptr<MappedFile>(new MappedFile());
  m->path_ = path;
  m->size_ = size_t(st.st_size);
  // mmap rejects a length of 0, so an empty file skips the mapping and still opens successfully,
  // with size_ 0.
  if (m->size_ > 0) {
    void* p = mmap(nullptr, m->size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return make_error(fmt::format("cannot map {}: {}", path.string(), std::strerror(e)));
    }
    m->data_ = static_cast<const std::byte*>(p);
  }
  ::close(fd);
  // The mapping outlives the closed descriptor, so data_ and size_ are all the destructor needs.
  return std::shared_ptr<const MappedFile>(std::move(m));
}

MappedFile::~MappedFile() {
  if (data_) munmap(const_cast<std::byte*>(data_), size_);
}

}  // namespace qiro::tensor
