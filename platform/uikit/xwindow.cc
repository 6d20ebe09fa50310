/*
 * Puts windows on an X11 display, feeds their input to a client object and shows frames drawn with
 * cairo. XConnection owns the display and a map from window id to XWindow; a window enters the map
 * when constructed and leaves it when destroyed, and ProcessEvents uses it to route each event to
 * HandleEvent, which calls the client. Windows keep a raw pointer to the connection and use it in
 * their destructor, so they must be destroyed first. Centring gathers monitors, work area, a
 * reference window and the pointer, and leaves the arithmetic to CenteringArea and CenteredOrigin.
 */
#include "platform/uikit/xwindow.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xinerama.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <cairo-xlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "platform/mutex.h"
#include "platform/uikit/monitors.h"
#include "platform/uikit/xwindow_client.h"

namespace zui {
namespace {

// The window manager's move request (_NET_WM_MOVERESIZE direction 8 = move).
constexpr long kMoveResizeMove = 8;
// Motif hints: the decorations field is valid, and none are wanted (the kit draws its own caption).
constexpr long kMotifHintsDecorations = 2;

// Set while X requests about other programs' windows run: such a window may be gone by then,
// and its error must not end the program (Xlib's default). The error handler is process-wide:
// one trap at a time holds the lock, and Xlib calls the handler inside the trap's requests, on
// the kit's one X thread.
zplat::Mutex g_x_trap;
bool g_x_error GUARDED_BY(g_x_trap) = false;
// Only the fact of an error is kept, since WindowRect needs no more; Xlib ignores the return
// value. The lock is already held by the trap on this same thread, so the handler asserts it
// rather than taking it.
int NoteXError(Display*, XErrorEvent*) {
  g_x_trap.AssertHeld();
  g_x_error = true;
  return 0;
}

// The monitors, the primary first: Xinerama's heads where it is active (over several X screens
// joined by Xinerama, RandR sees only the first), else RandR's active monitors; none when the
// server has neither.
std::vector<zplat::Rect> QueryMonitors(Display* dpy, Window root) {
  std::vector<zplat::Rect> monitors;
  if (XineramaIsActive(dpy)) {
    int n = 0;
    if (XineramaScreenInfo* heads = XineramaQueryScreens(dpy, &n)) {
      for (int i = 0; i < n; ++i)
        monitors.push_back({heads[i].x_org, heads[i].y_org, heads[i].x_org + heads[i].width,
                            heads[i].y_org + heads[i].height});
      XFree(heads);
    }
  }
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // XRRGetMonitors needs RandR 1.5, hence the version test: 1.4 is refused, while 1.5 and 2.0
  // pass.
  if (monitors.empty() && XRRQueryExtension(dpy, &event_base, &error_base) &&
      XRRQueryVersion(dpy, &major, &minor) && (major > 1 || (major == 1 && minor >= 5))) {
    int n = 0;
    if (XRRMonitorInfo* m = XRRGetMonitors(dpy, root, True, &n)) {
      for (int i = 0; i < n; ++i) {
        const zplat::Rect r{m[i].x, m[i].y, m[i].x + m[i].width, m[i].y + m[i].height};
        // The primary goes to the front because the fallback in CenteringArea takes the first
        // entry. With B primary, the server's order A, B, C becomes B, A, C.
        if (m[i].primary)
          monitors.insert(monitors.begin(), r);
        else
          monitors.push_back(r);
      }
      XRRFreeMonitors(m);
    }
  }
  // Heads without an area cannot hold a window. The list may end up empty, and CenteringArea then
  // falls back to the work area or the whole screen.
  std::erase_if(monitors, [](const zplat::Rect& r) { return r.Empty(); });
  return monitors;
}

// _NET_ACTIVE_WINDOW of the window manager; 0 when none is published.
unsigned long ActiveWindow(Display* dpy, Window root, ::Atom property) {
  ::Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  unsigned long active = 0;
  // Xlib hands over format-32 items as C longs, 8 bytes each on 64-bit Linux, so the value is read
  // as unsigned long and not as a 32-bit integer. A property of another type comes back with no
  // items and fails the count test.
  if (XGetWindowProperty(dpy, root, property, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
          Success &&
      data && format == 32 && count == 1)
    active = *reinterpret_cast<const unsigned long*>(data);
  // Xlib can allocate a buffer even when the checks above refuse the reply, so it is freed apart
  // from them.
  if (data) XFree(data);
  return active;
}

// Another window's rectangle in root coordinates; nothing when it is gone.
std::optional<zplat::Rect> WindowRect(Display* dpy, Window root, Window w) {
  zplat::MutexLock hold(&g_x_trap);
  // Errors from earlier requests are delivered to the previous handler here; otherwise they would
  // be blamed on this window.
  XSync(dpy, False);
  g_x_error = false;
  XErrorHandler old = XSetErrorHandler(NoteXError);
  XWindowAttributes attrs{};
  Window child = 0;
  int x = 0, y = 0;
  // The attributes give a position relative to the parent, which is often the window manager's
  // frame, so the window's own (0,0) is translated to root coordinates instead.
  const bool ok = XGetWindowAttributes(dpy, w, &attrs) && XTranslateCoordinates(dpy, w, root, 0, 0, &x, &y, &child);
  // Any error of the two requests must arrive before the previous handler is put back, as that one
  // may end the program.
  XSync(dpy, False);
  XSetErrorHandler(old);
  if (!ok || g_x_error) return std::nullopt;
  // An origin of (2000,100) and a size of 600x400 give (2000,100)-(2600,500); right and bottom are
  // exclusive.
  return zplat::Rect{x, y, x + attrs.width, y + attrs.height};
}

}  // namespace

std::unique_ptr<XConnection> XConnection::Open() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return nullptr;
  std::unique_ptr<XConnection> x(new XConnection(dpy));
  // The input method the user's environment names, else Xlib's own (compose sequences); without
  // either, keys are read by their key symbols.
  if (XSupportsLocale()) {
    // The modifiers must be set before XOpenIM, which picks the input method by them. The empty
    // string takes them from the XMODIFIERS environment variable.
    XSetLocaleModifiers("");
    x->xim_ = XOpenIM(dpy, nullptr, nullptr, nullptr);
    if (!x->xim_) {
      XSetLocaleModifiers("@im=none");
      x->xim_ = XOpenIM(dpy, nullptr, nullptr, nullptr);
    }
  }
  return x;
}

XConnection::~XConnection() {
  // The input method talks over the display connection, so it is closed while that is still open.
  if (xim_) XCloseIM(xim_);
  XCloseDisplay(dpy_);
}

int XConnection::fd() const { return ConnectionNumber(dpy_); }

void XConnection::Flush() { XFlush(dpy_); }

// QueuedAlready neither reads the socket nor flushes. Events that Xlib has already read no longer
// make fd() readable, so a loop that only polls it would sleep on them.
bool XConnection::HasQueuedEvents() const { return XEventsQueued(dpy_, QueuedAlready) > 0; }

unsigned long XConnection::Atom(const char* name) {
  // Interning costs a round trip to the server, so each name is asked for once per connection.
  // False makes the server create an atom it does not know yet.
  auto it = atoms_.find(name);
  if (it != atoms_.end()) return it->second;
  const ::Atom a = XInternAtom(dpy_, name, False);
  atoms_[name] = a;
  return a;
}

bool XConnection::HasCompositor() const {
  // A compositing manager owns the selection named after its screen, _NET_WM_CM_S0 for screen 0.
  // The atom is interned directly because Atom() writes its cache and this method is const.
  const std::string sel = "_NET_WM_CM_S" + std::to_string(DefaultScreen(dpy_));
  const ::Atom a = XInternAtom(dpy_, sel.c_str(), False);
  return XGetSelectionOwner(dpy_, a) != None;
}

void XConnection::ProcessEvents() {
  // XPending also flushes queued requests and reads what has arrived, so events that come in while
  // handlers run are handled in the same call.
  while (XPending(dpy_) > 0) {
    XEvent ev;
    XNextEvent(dpy_, &ev);
    // Filtering comes before routing: a key that the input method takes for a composition must not
    // reach HandleKey as well.
    if (XFilterEvent(&ev, None)) continue;  // the input method's own
    if (ev.type == MappingNotify) {
      // The keyboard's map changed: key codes are read with the new one from now on.
      XRefreshKeyboardMapping(&ev.xmapping);
      continue;
    }
    // The lookup is made afresh for each event, so one still queued for a destroyed window finds
    // no entry and is dropped.
    auto it = windows_.find(ev.xany.window);
    if (it != windows_.end()) it->second->HandleEvent(ev);
  }
}

XWindow::XWindow(XConnection* x, IXWindowClient* host, int32_t width, int32_t height, bool translucent)
    : x_(x), host_(host), width_(width), height_(height) {
  Display* dpy = x_->dpy_;
  const int screen = DefaultScreen(dpy);
  XSetWindowAttributes attrs{};
  // The border pixel is set explicitly because a window whose depth differs from its parent's
  // would otherwise fail with BadMatch; the 32-bit case needs its own colormap for the same
  // reason.
  unsigned long mask = CWEventMask | CWBackPixel | CWBorderPixel;
  attrs.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                     LeaveWindowMask | StructureNotifyMask | KeyPressMask | FocusChangeMask;
  Visual* visual = DefaultVisual(dpy, screen);
  int depth = DefaultDepth(dpy, screen);
  XVisualInfo vi;
  // Translucency needs both a compositor and a visual with alpha.
  if (translucent && x_->HasCompositor() && XMatchVisualInfo(dpy, screen, 32, TrueColor, &vi)) {
    visual = vi.visual;
    depth = 32;
    colormap_ = XCreateColormap(dpy, RootWindow(dpy, screen), visual, AllocNone);
    attrs.colormap = colormap_;
    mask |= CWColormap;
    argb_ = true;
  }
  attrs.background_pixel = 0;
  attrs.border_pixel = 0;
  visual_ = visual;
  // The window is created unmapped at (0,0); CenterOnScreen moves it and Show makes it visible.
  win_ = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, width, height, 0, depth, InputOutput, visual, mask,
                       &attrs);
  ::Atom del = x_->Atom("WM_DELETE_WINDOW");
  XSetWMProtocols(dpy, win_, &del, 1);
  // The first long holds the flags and the third the decorations, where 0 means none. Five longs
  // are sent as format 32, in Xlib's one-long-per-item form.
  long motif[5] = {kMotifHintsDecorations, 0, 0, 0, 0};
  const ::Atom motif_atom = x_->Atom("_MOTIF_WM_HINTS");
  XChangeProperty(dpy, win_, motif_atom, motif_atom, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(motif), 5);
  // Ask the window manager for the keyboard (the kit's windows take typed text).
  XWMHints* wm_hints = XAllocWMHints();
  wm_hints->flags = InputHint;
  wm_hints->input = True;
  XSetWMHints(dpy, win_, wm_hints);
  XFree(wm_hints);
  if (x_->xim_) {
    xic_ = XCreateIC(x_->xim_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, win_,
                     XNFocusWindow, win_, nullptr);
    unsigned long filter = 0;
    // XGetICValues returns null on success. The input method may need events beyond the window's
    // own, and XSelectInput replaces the mask, so both sets are combined.
    if (xic_ && !XGetICValues(xic_, XNFilterEvents, &filter, nullptr) && filter) {
      XSelectInput(dpy, win_, attrs.event_mask | static_cast<long>(filter));
    }
  }
  surface_ = cairo_xlib_surface_create(dpy, win_, visual, width, height);
  x_->windows_[win_] = this;
}

XWindow::~XWindow() {
  Display* dpy = x_->dpy_;
  // Leaving the map comes first, so no event is routed here any more. The cairo surface and input
  // context refer to the window and go before it; the colormap goes after the window that uses it.
  x_->windows_.erase(win_);
  cairo_surface_destroy(surface_);
  if (xic_) XDestroyIC(xic_);
  if (hand_cursor_) XFreeCursor(dpy, hand_cursor_);
  XDestroyWindow(dpy, win_);
  if (colormap_) XFreeColormap(dpy, colormap_);
  XFlush(dpy);
}

void XWindow::SetTitle(const std::string& utf8) {
  Display* dpy = x_->dpy_;
  const ::Atom utf8_string = x_->Atom("UTF8_STRING");
  const auto* data = reinterpret_cast<const unsigned char*>(utf8.data());
  const int n = static_cast<int>(utf8.size());
  // The title is written twice: WM_NAME serves window managers that do not read _NET_WM_NAME. The
  // length counts bytes, not characters.
  XChangeProperty(dpy, win_, XA_WM_NAME, utf8_string, 8, PropModeReplace, data, n);
  XChangeProperty(dpy, win_, x_->Atom("_NET_WM_NAME"), utf8_string, 8, PropModeReplace, data, n);
}

void XWindow::SetSizeHints(int32_t width, int32_t height, int32_t min_width, int32_t min_height, bool fixed) {
  XSizeHints* hints = XAllocSizeHints();
  long supplied = 0;
  // The current hints are read back to keep the x and y stored by CenterOnScreen. The flags are
  // then built anew, which also drops an earlier maximum when `fixed` is now false.
  XGetWMNormalHints(x_->dpy_, win_, hints, &supplied);
  // A position given by CenterOnScreen stays.
  hints->flags = PMinSize | PSize | (placed_ ? PPosition : 0);
  hints->width = width;
  hints->height = height;
  hints->min_width = fixed ? width : min_width;
  hints->min_height = fixed ? height : min_height;
  // With 648x408 fixed, minimum and maximum are both 648x408, which leaves the user no room to
  // resize.
  if (fixed) {
    hints->flags |= PMaxSize;
    hints->max_width = width;
    hints->max_height = height;
  }
  XSetWMNormalHints(x_->dpy_, win_, hints);
  XFree(hints);
}

void XWindow::SetIcon(const std::vector<unsigned long>& data) {
  if (data.empty()) return;
  XChangeProperty(x_->dpy_, win_, x_->Atom("_NET_WM_ICON"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
}

void XWindow::Resize(int32_t width, int32_t height) {
  width_ = width;
  height_ = height;
  XResizeWindow(x_->dpy_, win_, width, height);
  // Cairo does not notice that an X window changed size; without this call, drawing would still be
  // clipped to the old one.
  cairo_xlib_surface_set_size(surface_, width, height);
}

void XWindow::Show(bool show) {
  if (show)
    XMapRaised(x_->dpy_, win_);
  else
    XUnmapWindow(x_->dpy_, win_);
  XFlush(x_->dpy_);
}

void XWindow::SetOwner(unsigned long owner) {
  // CenterOnScreen reads the owner too, so it has to be set before centring for its monitor to be
  // chosen.
  owner_ = owner;
  if (owner) XSetTransientForHint(x_->dpy_, win_, owner);
}

void XWindow::Minimize() {
  XIconifyWindow(x_->dpy_, win_, DefaultScreen(x_->dpy_));
  XFlush(x_->dpy_);
}

void XWindow::CenterOnScreen(int32_t width, int32_t height) {
  Display* dpy = x_->dpy_;
  const int screen = DefaultScreen(dpy);
  const Window root = RootWindow(dpy, screen);
  MonitorLayout layout;
  layout.screen = {0, 0, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen)};
  layout.monitors = QueryMonitors(dpy, root);
  // The work area that the window manager publishes: the desktop less its panels.
  ::Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, root, x_->Atom("_NET_WORKAREA"), 0, 4, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) == Success &&
      data && format == 32 && count >= 4) {
    // Only the first four longs are requested, which are x, y, width and height of the first
    // desktop. A published 0, 30, 3200, 1050 becomes the rectangle (0,30)-(3200,1080); a size of
    // zero or less is ignored.
    const long* v = reinterpret_cast<const long*>(data);
    if (v[2] > 0 && v[3] > 0)
      layout.work_area = zplat::Rect{static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]),
                                     static_cast<int32_t>(v[0] + v[2]), static_cast<int32_t>(v[1] + v[3])};
  }
  if (data) XFree(data);
  // The window that was active when this one opened: its owner, else the window manager's
  // active window.
  unsigned long active = owner_;
  if (!active) active = ActiveWindow(dpy, root, x_->Atom("_NET_ACTIVE_WINDOW"));
  std::optional<zplat::Rect> reference;
  // This window is no reference for its own placement; when it is the active one, the pointer
  // decides.
  if (active && active != win_) reference = WindowRect(dpy, root, active);
  std::optional<ScreenPoint> pointer;
  Window root_ret = 0, child = 0;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned int buttons = 0;
  // The call returns False when the pointer is on another X screen, and the point then stays
  // unset.
  if (XQueryPointer(dpy, root, &root_ret, &child, &root_x, &root_y, &win_x, &win_y, &buttons))
    pointer = ScreenPoint{root_x, root_y};
  // For the area (1920,30)-(3200,1024) and a 648x408 window, x is 1920 + (1280 - 648) / 2 = 2236
  // and y is 30 + (994 - 408) / 2 = 323. A window larger than the area starts at the area's
  // corner.
  const ScreenPoint at = CenteredOrigin(CenteringArea(layout, reference, pointer), width, height);
  XMoveWindow(dpy, win_, at.x, at.y);
  // Window managers keep a position that the program gives in its hints.
  placed_ = true;
  XSizeHints* hints = XAllocSizeHints();
  long supplied = 0;
  // The hints are read, extended and written back, so sizes set earlier by SetSizeHints survive.
  XGetWMNormalHints(dpy, win_, hints, &supplied);
  hints->flags |= PPosition;
  hints->x = at.x;
  hints->y = at.y;
  XSetWMNormalHints(dpy, win_, hints);
  XFree(hints);
}

void XWindow::Present(cairo_surface_t* image) {
  cairo_t* cr = cairo_create(surface_);
  // SOURCE replaces the pixels together with their alpha. The default OVER would blend a
  // translucent frame onto the previous one.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, image, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  // Cairo's pending drawing must reach Xlib before Xlib's buffer is sent to the server.
  cairo_surface_flush(surface_);
  XFlush(x_->dpy_);
}

void XWindow::BeginMove() {
  Display* dpy = x_->dpy_;
  // The button press gave this client an automatic pointer grab; until it is released, the window
  // manager cannot grab the pointer to drag the window.
  XUngrabPointer(dpy, CurrentTime);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = win_;
  ev.xclient.message_type = x_->Atom("_NET_WM_MOVERESIZE");
  ev.xclient.format = 32;
  // The start point comes from the latest ButtonPress, so this is meant to be called while such a
  // press is handled.
  ev.xclient.data.l[0] = last_root_x_;
  ev.xclient.data.l[1] = last_root_y_;
  ev.xclient.data.l[2] = kMoveResizeMove;
  ev.xclient.data.l[3] = Button1;
  ev.xclient.data.l[4] = 1;
  // The message goes to the root window with the substructure masks, which is how a window manager
  // receives client requests.
  XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XFlush(dpy);
}

void XWindow::SetCursor(Cursor cursor) {
  if (cursor == cursor_) return;
  cursor_ = cursor;
  Display* dpy = x_->dpy_;
  if (cursor == Cursor::kHand) {
    // The hand is created on first use and kept until the destructor frees it; other cursors fall
    // back to the parent window's.
    if (!hand_cursor_) hand_cursor_ = XCreateFontCursor(dpy, XC_hand2);
    XDefineCursor(dpy, win_, hand_cursor_);
  } else {
    XUndefineCursor(dpy, win_);
  }
}

void XWindow::SetCardinalProperty(const char* name, long value) {
  XChangeProperty(x_->dpy_, win_, x_->Atom(name), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&value), 1);
  XFlush(x_->dpy_);
}

void XWindow::DeleteProperty(const char* name) {
  XDeleteProperty(x_->dpy_, win_, x_->Atom(name));
  XFlush(x_->dpy_);
}

namespace {

// The keys that act by themselves.
std::optional<Key> NamedKey(KeySym sym) {
  // Keypad symbols share the key of their main counterpart. Shift+Tab usually arrives as
  // ISO_Left_Tab, and the shift modifier tells it from Tab. Space is listed too, so the client
  // gets it through OnKeyDown and not OnText.
  switch (sym) {
    case XK_BackSpace:
      return Key::kBackspace;
    case XK_Delete:
    case XK_KP_Delete:
      return Key::kDelete;
    case XK_Left:
    case XK_KP_Left:
      return Key::kLeft;
    case XK_Right:
    case XK_KP_Right:
      return Key::kRight;
    case XK_Up:
    case XK_KP_Up:
      return Key::kUp;
    case XK_Down:
    case XK_KP_Down:
      return Key::kDown;
    case XK_Page_Up:
    case XK_KP_Page_Up:
      return Key::kPageUp;
    case XK_Page_Down:
    case XK_KP_Page_Down:
      return Key::kPageDown;
    case XK_Home:
    case XK_KP_Home:
      return Key::kHome;
    case XK_End:
    case XK_KP_End:
      return Key::kEnd;
    case XK_Tab:
    case XK_ISO_Left_Tab:
      return Key::kTab;
    case XK_Return:
    case XK_KP_Enter:
      return Key::kEnter;
    case XK_Escape:
      return Key::kEscape;
    case XK_space:
      return Key::kSpace;
    default:
      return std::nullopt;
  }
}

// The character of a key symbol where it names one directly: Latin-1 symbols are their code
// points, and symbols of the form 0x01000000 + code point carry any other character. 0: none.
char32_t KeySymToChar(KeySym sym) {
  if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) return static_cast<char32_t>(sym);
  // 0x010020AC yields U+20AC, the euro sign. The upper bound is the last Unicode code point, so
  // Utf8Of never needs more than four bytes.
  if (sym >= 0x01000100 && sym <= 0x0110FFFF) return static_cast<char32_t>(sym - 0x01000000);
  return 0;
}

std::string Utf8Of(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC becomes E2 82 AC: the top 4 bits go into the first byte and 6 bits into each of the
    // next two.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

}  // namespace

void XWindow::HandleKey(const XEvent& ev) {
  // Xlib's lookup functions take a non-const event, so they work on a copy.
  XKeyEvent key = ev.xkey;
  KeySym sym = NoSymbol;
  std::string text;
  if (xic_) {
    char buf[64];
    Status status = 0;
    int n = Xutf8LookupString(xic_, &key, buf, sizeof buf, &sym, &status);
    // On overflow nothing was written and n is the size needed, so the lookup is repeated with a
    // buffer of that size.
    if (status == XBufferOverflow) {
      std::string big(static_cast<size_t>(n), '\0');
      n = Xutf8LookupString(xic_, &key, big.data(), n, &sym, &status);
      if (status == XLookupChars || status == XLookupBoth) text.assign(big.data(), static_cast<size_t>(n));
    } else if (status == XLookupChars || status == XLookupBoth) {
      text.assign(buf, static_cast<size_t>(n));
    }
    // The symbol is valid only for these two statuses. Text committed by the input method alone
    // must not be mistaken for a named key.
    if (status != XLookupKeySym && status != XLookupBoth) sym = NoSymbol;
  } else {
    char buf[16];
    // The buffer would hold Latin-1 rather than UTF-8, so only the symbol is used and the text is
    // derived from it below.
    XLookupString(&key, buf, sizeof buf, &sym, nullptr);
  }
  // Without an input method, or where it gave no text for a character key.
  if (text.empty() && sym != NoSymbol) {
    if (const char32_t c = KeySymToChar(sym)) text = Utf8Of(c);
  }
  uint32_t modifiers = 0;
  if (key.state & ShiftMask) modifiers |= kModShift;
  if (key.state & ControlMask) modifiers |= kModControl;
  if (sym != NoSymbol) {
    // A named key wins over its text: Enter or Tab reaches the client once, as a key, with control
    // and shift passed along.
    if (const auto named = NamedKey(sym)) {
      host_->OnKeyDown(*named, modifiers);
      return;
    }
  }
  // Control chords type nothing; neither do the control characters some keys produce.
  if (text.empty() || (modifiers & kModControl)) return;
  std::string printable;
  // Filtering by byte is sound for UTF-8, because every byte of a multi-byte character is 0x80 or
  // above.
  for (char c : text) {
    const auto b = static_cast<uint8_t>(c);
    if (b >= 0x20 && b != 0x7F) printable += c;
  }
  if (!printable.empty()) host_->OnText(printable);
}

void XWindow::HandleEvent(const XEvent& ev) {
  switch (ev.type) {
    case Expose:
      host_->InvalidateRect(Rect{ev.xexpose.x, ev.xexpose.y, ev.xexpose.x + ev.xexpose.width,
                                 ev.xexpose.y + ev.xexpose.height});
      break;
    case KeyPress:
      HandleKey(ev);
      break;
    case FocusIn:
      if (xic_) XSetICFocus(xic_);
      break;
    case FocusOut:
      if (xic_) XUnsetICFocus(xic_);
      break;
    case ButtonPress:
      // The root position is stored before the client is called, since OnMouseDown may lead
      // straight to BeginMove, which reads it.
      last_root_x_ = ev.xbutton.x_root;
      last_root_y_ = ev.xbutton.y_root;
      if (ev.xbutton.button == Button1)
        host_->OnMouseDown(ev.xbutton.x, ev.xbutton.y);
      else if (ev.xbutton.button == Button4)
        host_->OnMouseWheel(ev.xbutton.x, ev.xbutton.y, 1);
      else if (ev.xbutton.button == Button5)
        host_->OnMouseWheel(ev.xbutton.x, ev.xbutton.y, -1);
      break;
    case ButtonRelease:
      // X reports wheel steps as presses and releases of buttons 4 and 5; the press has already
      // been counted, so their release is ignored.
      if (ev.xbutton.button == Button1) host_->OnMouseUp(ev.xbutton.x, ev.xbutton.y);
      break;
    case MotionNotify:
      host_->OnMouseMove(ev.xmotion.x, ev.xmotion.y);
      break;
    case LeaveNotify:
      host_->OnMouseLeaveWindow();
      break;
    case ClientMessage:
      if (ev.xclient.message_type == x_->Atom(kOutsideMessageType)) {
        // The three values lie in the long array, which is meaningful only for format 32; other
        // formats are dropped.
        if (ev.xclient.format == 32)
          host_->OnOutsideMessage(static_cast<uint32_t>(ev.xclient.data.l[0]),
                                  static_cast<uintptr_t>(ev.xclient.data.l[1]),
                                  static_cast<intptr_t>(ev.xclient.data.l[2]));
      } else if (static_cast<unsigned long>(ev.xclient.data.l[0]) == x_->Atom("WM_DELETE_WINDOW")) {
        host_->OnCloseRequest();
      }
      break;
    default:
      break;
  }
}

}  // namespace zui
