/*
 * Reads a window's state out of X properties. A caller opens a connection, and each lookup starts
 * at the root window: its client list gives the candidates, a title picks one, and that window's
 * properties fill a facts record that can be printed as one line. Two helpers do the property
 * reads and turn a missing property into an empty result, so an absent fact keeps its default
 * value.
 */
#include "x11_window_state.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <vector>

#include <fmt/format.h>

namespace qiro::test {

namespace {

// The class holds its connection as void*, so its header needs no Xlib include; this cast brings
// the type back.
Display* as_display(void* d) { return static_cast<Display*>(d); }

// The 32-bit items of a property (X hands them over as longs).
std::vector<unsigned long> property_items(Display* d, ::Window w, const char* name, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> items;
  // The length counts 32-bit units, so at most 1024 items come back. A property of a type other
  // than `type` yields a count of 0, hence an empty vector.
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1024, False, type, &actual, &format, &count, &after,
                         &data) == Success &&
      data && format == 32) {
    const auto* longs = reinterpret_cast<const unsigned long*>(data);
    items.assign(longs, longs + count);
  }
  // Xlib can hand back a buffer even for zero items or another format, so the free doesn't depend
  // on the check above.
  if (data) XFree(data);
  return items;
}

std::string property_text(Display* d, ::Window w, const char* name) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string text;
  // Accepts any property type, since titles may be stored as STRING or UTF8_STRING.
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1024, False, AnyPropertyType, &actual, &format,
                         &count, &after, &data) == Success &&
      data && format == 8) {
    text.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data) XFree(data);
  return text;
}

}  // namespace

std::string XWindowFacts::describe() const {
  auto yes_no = [](bool b) { return b ? "yes" : "no"; };
  return fmt::format("maximized={} minimized={} geometry={},{} {}x{} workarea={},{} {}x{} frame={},{},{},{} "
                     "undecorated={}",
                     yes_no(maximized), yes_no(minimized), x, y, width, height, work_x, work_y, work_width,
                     work_height, frame[0], frame[1], frame[2], frame[3], yes_no(undecorated));
}

// A failed open leaves null, which the other methods test before using the connection.
XDisplay::XDisplay(const char* display) : display_(XOpenDisplay(display)) {}

XDisplay::~XDisplay() {
  if (display_) XCloseDisplay(as_display(display_));
}

bool XDisplay::has_window_manager() {
  if (!display_) return false;
  Display* d = as_display(display_);
  return !property_items(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty();
}

std::optional<XWindowFacts> XDisplay::window(const std::string& title) {
  if (!display_) return std::nullopt;
  Display* d = as_display(display_);
  const ::Window root = DefaultRootWindow(d);
  for (unsigned long client : property_items(d, root, "_NET_CLIENT_LIST", XA_WINDOW)) {
    const ::Window w = client;
    // Either name may match, byte for byte, and the first match in list order wins. A missing name
    // reads as "", so an empty title matches a client lacking one.
    if (property_text(d, w, "_NET_WM_NAME") != title && property_text(d, w, "WM_NAME") != title) continue;
    XWindowFacts facts;
    const Atom vert = XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False);
    const Atom horz = XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
    const Atom hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
    bool has_vert = false;
    bool has_horz = false;
    for (unsigned long atom : property_items(d, w, "_NET_WM_STATE", XA_ATOM)) {
      has_vert |= atom == vert;
      has_horz |= atom == horz;
      facts.minimized |= atom == hidden;
    }
    // A window maximised in one direction only doesn't count.
    facts.maximized = has_vert && has_horz;
    // WM_STATE: 3 is IconicState.
    const Atom wm_state = XInternAtom(d, "WM_STATE", False);
    // The property's type is the WM_STATE atom itself.
    if (auto state = property_items(d, w, "WM_STATE", wm_state); !state.empty() && state[0] == 3) {
      facts.minimized = true;
    }
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(d, w, &attributes)) {
      facts.width = attributes.width;
      facts.height = attributes.height;
    }
    ::Window child = 0;
    // Attribute positions are relative to the parent, which may be a window manager's frame, so
    // the client's own 0,0 is translated to the root.
    XTranslateCoordinates(d, w, root, 0, 0, &facts.x, &facts.y, &child);
    // Four values per desktop: two desktops give eight, and the first four are used.
    if (auto area = property_items(d, root, "_NET_WORKAREA", XA_CARDINAL); area.size() >= 4) {
      facts.work_x = static_cast<int>(area[0]);
      facts.work_y = static_cast<int>(area[1]);
      facts.work_width = static_cast<int>(area[2]);
      facts.work_height = static_cast<int>(area[3]);
    }
    if (auto extents = property_items(d, w, "_NET_FRAME_EXTENTS", XA_CARDINAL); extents.size() == 4) {
      for (int i = 0; i < 4; ++i) facts.frame[i] = static_cast<long>(extents[i]);
    }
    // Motif hints: flags, functions, decorations, input mode, status; the
    // decorations count when flag 2 is set.
    const Atom motif = XInternAtom(d, "_MOTIF_WM_HINTS", False);
    if (auto hints = property_items(d, w, "_MOTIF_WM_HINTS", motif); hints.size() >= 3) {
      // Flags 2 with decorations 0 gives true; flags 0 with decorations 0 gives false.
      facts.undecorated = (hints[0] & 2) != 0 && hints[2] == 0;
    }
    return facts;
  }
  return std::nullopt;
}

}  // namespace qiro::test
