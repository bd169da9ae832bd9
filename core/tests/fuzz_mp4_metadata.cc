// Reads the record from arbitrary MP4 bytes and appends one.
#include <cstddef>
#include <cstdint>
#include <span>

#include "qiro/base/bytes.h"
#include "qiro/core/files/output_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qiro::ByteView bytes(data, size);
  (void)qiro::files::mp4_metadata_text(bytes);
  auto out = qiro::files::mp4_with_metadata(bytes, "{\"id\":\"fuzz\"}");
  if (out) {
    // Every box of the result is well formed, so the walk reaches the new record.
    auto text = qiro::files::mp4_metadata_text(*out);
    if (!text || !*text || **text != "{\"id\":\"fuzz\"}") __builtin_trap();
  }
  return 0;
}
