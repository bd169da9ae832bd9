#pragma once
// The typed status of a stored render. The record keeps its status as the
// text it is stored and sent as ("QUEUED", "RENDERING", ...); code that
// decides on a status reads it through these functions and never compares
// the text itself.

#include <optional>
#include <string_view>

#include "qiro/core/enums.h"
#include "qiro/core/render_model.h"

namespace qiro::core {

// The status a stored text names; none for a text that is no status (an
// empty one, or one of another program).
std::optional<RenderStatus> parse_render_status(std::string_view text);
// The stored and JSON spelling of `s`.
std::string_view render_status_text(RenderStatus s);

// The record's status, when its text names one.
inline std::optional<RenderStatus> render_status(const RenderModelV3& r) { return parse_render_status(r.status); }
inline bool has_status(const RenderModelV3& r, RenderStatus s) { return render_status(r) == s; }
inline void set_status(RenderModelV3& r, RenderStatus s) { r.status = render_status_text(s); }

// CANCEL (asked for by the user) or CANCELED (seen by the run).
constexpr bool is_cancel(RenderStatus s) { return s == RenderStatus::kCancel || s == RenderStatus::kCanceled; }
inline bool is_cancel(const RenderModelV3& r) {
  auto s = render_status(r);
  return s && is_cancel(*s);
}
// The statuses a render run never replaces: the user's cancel and the
// outcomes. Only the queue runner (the outcome) and the user change them.
constexpr bool is_settled(RenderStatus s) {
  return is_cancel(s) || s == RenderStatus::kFinished || s == RenderStatus::kError;
}
inline bool is_settled(const RenderModelV3& r) {
  auto s = render_status(r);
  return s && is_settled(*s);
}

}  // namespace qiro::core
