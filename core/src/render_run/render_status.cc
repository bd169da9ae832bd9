/*
 * Converts a render status to and from its text, both ways through the JSON enum spellings;
 * unknown text gives nullopt.
 */
#include "qiro/core/render_run/render_status.h"

namespace qiro::core {

std::optional<RenderStatus> parse_render_status(std::string_view text) {
  auto s = json::enum_from_spelling<RenderStatus>(text);
  if (!s) return std::nullopt;
  return *s;
}

std::string_view render_status_text(RenderStatus s) { return json::enum_spelling(s); }

}  // namespace qiro::core
