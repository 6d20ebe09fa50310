// Plays the old version's uninstaller for the setup program's tests. Started with
// "-uninstall_slience", it writes its arguments, one per line, to "<its own path>.args",
// removes "old.txt" beside it (the old version) and then does what ZV_OLD_UNINST says:
//   reply        sends message 4024 through the display to the window that carries the property
//                install_prop = 100, then ends (once the file named by ZV_OLD_UNINST_GO exists,
//                when that is set)
//   reply-twice  the same, twice in a row
//   exit         ends without a word
//   wait         ends, without a word, once the file named by ZV_OLD_UNINST_GO exists
// Exits 0, or 3 when it was to reply and found no such window.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

constexpr long kUninstallDone = 0x0400 + 3000;

// The first window below `w` (itself included) whose install_prop is 100.
Window FindSetupWindow(Display* dpy, Window w, Atom prop) {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, prop, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
          Success &&
      data) {
    const long value = n == 1 && format == 32 ? *reinterpret_cast<long*>(data) : 0;
    XFree(data);
    if (value == 100) return w;
  }
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (XQueryTree(dpy, w, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && !found; ++i) found = FindSetupWindow(dpy, children[i], prop);
    if (children) XFree(children);
  }
  return found;
}

int Reply(int times) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 3;
  const Window w = FindSetupWindow(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "install_prop", False));
  if (!w) return 3;
  for (int i = 0; i < times; ++i) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy, "ZV_WINDOW_MESSAGE", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = kUninstallDone;
    XSendEvent(dpy, w, False, NoEventMask, &ev);
  }
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argv[0];
  {
    std::ofstream args(self + ".args");
    for (int i = 1; i < argc; ++i) args << argv[i] << "\n";
  }
  const std::string folder = self.substr(0, self.rfind('/') + 1);
  std::remove((folder + "old.txt").c_str());
  const char* mode = std::getenv("ZV_OLD_UNINST");
  const std::string m = mode ? mode : "exit";
  int result = 0;
  if (m == "reply") result = Reply(1);
  if (m == "reply-twice") result = Reply(2);
  if (m == "reply" || m == "reply-twice" || m == "wait") {
    const char* go = std::getenv("ZV_OLD_UNINST_GO");
    while (go && access(go, F_OK) != 0) usleep(10000);
  }
  return result;
}
