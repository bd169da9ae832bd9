#pragma once
// What the X server holds about a top-level window, read straight from its
// properties (as a window manager or a task bar sees it), independent of
// the toolkit that made the window.

#include <optional>
#include <string>

namespace qiro::test {

struct XWindowFacts {
  // _NET_WM_STATE carries both maximised states.
  bool maximized = false;
  // _NET_WM_STATE_HIDDEN, or WM_STATE iconic.
  bool minimized = false;
  // The client area, in root coordinates.
  int x = 0, y = 0, width = 0, height = 0;
  // The root window's _NET_WORKAREA of the first desktop.
  int work_x = 0, work_y = 0, work_width = 0, work_height = 0;
  // _NET_FRAME_EXTENTS (left, right, top, bottom); all 0 when absent.
  long frame[4] = {0, 0, 0, 0};
  // The _MOTIF_WM_HINTS ask for no decorations.
  bool undecorated = false;

  // "maximized=yes minimized=no geometry=0,0 1280x800 workarea=0,0 1280x800
  // frame=0,0,0,0 undecorated=yes"
  std::string describe() const;
};

// Connects to the display named by DISPLAY (or `display`).
class XDisplay {
 public:
  explicit XDisplay(const char* display = nullptr);
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  bool ok() const { return display_ != nullptr; }
  // A window manager has announced itself (_NET_SUPPORTING_WM_CHECK).
  bool has_window_manager();
  // The managed top-level window titled `title` (_NET_CLIENT_LIST).
  std::optional<XWindowFacts> window(const std::string& title);

 private:
  void* display_ = nullptr;
};

}  // namespace qiro::test
