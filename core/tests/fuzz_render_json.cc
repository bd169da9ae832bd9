// The record readers on any text: the render record and the web service's
// render from text and from a parsed value, and the settings from a value.
// What reads must write and read back.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qiro/core/render_model.h"
#include "qiro/core/settings.h"
#include "qiro/core/web_render.h"
#include "qiro/json/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = qiro::core::render_model_v3_from_json_text(text)) {
    // A non-finite strength (a LoRA's beyond the 32-bit range reads as an
    // infinity) is written as null, which does not read back; the queue
    // refuses such a record.
    bool finite = std::isfinite(r->img2imgstrength);
    if (r->loras) {
      for (const auto& lora : *r->loras) finite = finite && std::isfinite(lora.strength);
    }
    if (finite && !qiro::core::render_model_v3_from_json_text(qiro::core::render_model_v3_to_json(*r))) std::abort();
  }
  {
    qiro::json::TextReader reader(text);
    std::string scratch;
    if (auto w = qiro::core::render_from_json_text(reader, scratch)) (void)qiro::core::render_to_json(*w);
  }
  if (auto v = qiro::json::parse(text)) {
    (void)qiro::core::render_model_v3_from_value(*v);
    (void)qiro::core::render_from_value(*v);
    if (auto s = qiro::core::qiro_settings_from_value(*v)) (void)qiro::core::qiro_settings_to_json(*s);
    (void)qiro::core::render_from_metadata_json(text);
  }
  return 0;
}
