// The reader of the hub's model information: any bytes from the network
// either read into a record, which then writes, or fail with a message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "huggingface/model_details.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto details = qiro::app::read_hub_model_details(text);
  if (details) {
    auto written = qiro::app::write_hub_model_details(*details);
    if (written.empty() || written.front() != '{') __builtin_trap();
  }
  return 0;
}
