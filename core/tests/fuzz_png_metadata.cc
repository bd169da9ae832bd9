// Reads the record from arbitrary PNG bytes and re-encodes them with one.
#include <cstddef>
#include <cstdint>
#include <span>

#include "qiro/base/bytes.h"
#include "qiro/core/files/output_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qiro::ByteView bytes(data, size);
  (void)qiro::files::png_metadata_text(bytes);
  auto out = qiro::files::png_with_metadata(bytes, "{\"id\":\"fuzz\"}");
  if (out) {
    auto text = qiro::files::png_metadata_text(*out);
    if (!text || !*text || **text != "{\"id\":\"fuzz\"}") __builtin_trap();
  }
  return 0;
}
