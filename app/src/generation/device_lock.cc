/*
 * Gives all callers the same mutex, constructed once on first use.
 */
#include "generation/device_lock.h"

namespace qiro::app {

std::mutex& render_device_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace qiro::app
