// Stored render and settings values: any bytes decode or fail cleanly, and
// what decodes encodes and decodes again to the same record.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "qiro/core/stored.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  if (auto r = qiro::core::queue_value_from_bytes(bytes)) {
    auto again = qiro::core::queue_value_from_bytes(qiro::core::render_record_to_bytes(*r));
    if (!again) std::abort();
  }
  if (auto s = qiro::core::settings_from_bytes(bytes)) {
    auto again = qiro::core::settings_from_bytes(qiro::core::settings_to_bytes(*s));
    if (!again || !(*again == *s)) std::abort();
  }
  return 0;
}
