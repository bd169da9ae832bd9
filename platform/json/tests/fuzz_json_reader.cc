// Any byte string either parses or gives an error with a position inside
// the text; a parsed tree written out parses back to the same tree.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qiro/json/reader.h"
#include "qiro/json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = qiro::json::parse(text);
  if (!v) {
    if (v.error().line == 0 || v.error().column > size) std::abort();
  } else {
    std::string out = qiro::json::to_text(*v);
    auto back = qiro::json::parse(out);
    if (!back || !(*back == *v)) std::abort();
  }
  {
    // A reader at a value builds the same tree without the size scan.
    qiro::json::TextReader reader(text);
    auto w = reader.read_value();
    if (w) {
      if (auto f = reader.finish(); !f) w = std::unexpected(f.error());
    }
    if (w.has_value() != v.has_value()) std::abort();
    if (w ? !(*w == *v) : !(w.error() == v.error())) std::abort();
  }
  qiro::json::TextReader reader(text);
  if (reader.skip_value()) (void)reader.finish();
  return 0;
}
