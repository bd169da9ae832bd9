#pragma once
// Random (version 4) UUIDs.

#include <string>

namespace qiro::net {

// A random version-4 UUID in canonical form: 36 characters, lower-case
// hexadecimal in groups of 8-4-4-4-12. Drawn from the system's secure random
// source; safe to call from any thread.
std::string uuid_v4();

}  // namespace qiro::net
