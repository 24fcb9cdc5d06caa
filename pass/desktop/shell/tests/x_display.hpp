// The virtual display seen from a test or benchmark through Xlib: finding the
// program's top-level window, reading the screen under it, and closing it the
// way a window manager does. Include it last (Xlib's macros clash with others).
// One thread only.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "zu/pass/shell/window.hpp"

namespace zu::test {

// The session's X server, seen from the test.
struct X {
  explicit X(const DesktopSession& s) : d(XOpenDisplay(s.env_value("DISPLAY").c_str())) {
    XSetErrorHandler(on_error);
  }
  // Windows come and go while the tree is walked (a program closing, or one
  // of the toolkit's own): a window gone before its question is answered is
  // skipped, where Xlib's default handler would end the process.
  static int on_error(Display*, XErrorEvent* e) {
    if (e->error_code != BadWindow && e->error_code != BadDrawable)
      std::fprintf(stderr, "X error %d (request %d)\n", e->error_code, e->request_code);
    return 0;
  }
  Display* d;
  ~X() {
    if (d) XCloseDisplay(d);
  }
  // The top-level window titled "Zu Pass" (mapped or not), or 0.
  Window find(bool mapped_only) {
    Window root_ret, parent, *kids = nullptr;
    unsigned n = 0;
    XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &kids, &n);
    Window found = 0;
    for (unsigned i = 0; i < n && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(d, kids[i], &name) && name && std::string(name) == "Zu Pass") {
        XWindowAttributes a{};
        const bool known = XGetWindowAttributes(d, kids[i], &a) != 0;
        if (known && (!mapped_only || a.map_state == IsViewable)) found = kids[i];
      }
      if (name) XFree(name);
    }
    if (kids) XFree(kids);
    return found;
  }
  // Pixels of the screen at a few points inside the window, as RGB.
  std::vector<zu::pass::Rgb> screenshot(Window w) {
    XWindowAttributes a;
    XGetWindowAttributes(d, w, &a);
    int width = std::min(a.width, DisplayWidth(d, 0)), height = std::min(a.height, DisplayHeight(d, 0));
    XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    std::vector<zu::pass::Rgb> out;
    for (auto [fx, fy] : {std::pair{0.5, 0.5}, {0.1, 0.1}, {0.9, 0.9}, {0.1, 0.9}}) {
      unsigned long p = XGetPixel(img, int(width * fx), int(height * fy));
      out.push_back({std::uint8_t((p & img->red_mask) >> 16), std::uint8_t((p & img->green_mask) >> 8),
                     std::uint8_t(p & img->blue_mask)});
    }
    XDestroyImage(img);
    return out;
  }
  // What a window manager sends when the user closes the window.
  void close(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    XFlush(d);
  }
};

}  // namespace zu::test
