#pragma once
// The one name for a read-only view of bytes that a function looks at but
// does not keep: file contents, keys and values, encoded records. The viewed
// bytes must outlive the view.

#include <cstdint>
#include <span>

namespace qiro {

using ByteView = std::span<const std::uint8_t>;

}  // namespace qiro
