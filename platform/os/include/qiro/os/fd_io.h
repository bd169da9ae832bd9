#pragma once
// Whole writes to a file descriptor.

#include <string_view>

namespace qiro::os {

// Writes all of `bytes` to `fd`, retrying short writes and interruptions.
// False on a failure, with errno set (EIO when the descriptor took nothing).
bool write_all(int fd, std::string_view bytes);

}  // namespace qiro::os
