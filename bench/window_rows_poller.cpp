// The timer of bench/desktop_rows.sh: starts a program in a session of its own and watches the
// X server for its window named "Quorvane", then reads a small rectangle of that window in a
// tight loop. It prints, in microseconds from just before the exec, when the window was first
// mapped and when the rectangle first showed text on a light background (the first agent row's
// name, where the rows are drawn), then the program's pid (its session id) and the local time
// of day of the exec in microseconds (for the program's own log lines), and exits; the program
// runs on.
//
// Usage: window_rows_poller X Y W H -- program [args...]  (DISPLAY names the X server)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long long nowMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

// A window that went away between the look-up and the read is no error of the benchmark's.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

Window findNamed(Display* dpy, Window w, const char* name) {
  char* got = nullptr;
  if (XFetchName(dpy, w, &got) != 0 && got != nullptr) {
    const bool same = std::strcmp(got, name) == 0;
    XFree(got);
    XWindowAttributes a{};
    if (same && XGetWindowAttributes(dpy, w, &a) != 0 && a.map_state == IsViewable) return w;
  }
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (XQueryTree(dpy, w, &root, &parent, &children, &n) == 0) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && found == 0; ++i) found = findNamed(dpy, children[i], name);
  if (children != nullptr) XFree(children);
  return found;
}

struct Share {
  double light = 0, dark = 0;  // of the rectangle's pixels
};

bool readRect(Display* dpy, Window w, int x, int y, int width, int height, Share& out) {
  XImage* img = XGetImage(dpy, w, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                          AllPlanes, ZPixmap);
  if (img == nullptr) return false;
  long light = 0, dark = 0;
  for (int j = 0; j < height; ++j) {
    for (int i = 0; i < width; ++i) {
      unsigned long p = XGetPixel(img, i, j);
      int r = static_cast<int>((p >> 16) & 0xff), g = static_cast<int>((p >> 8) & 0xff),
          b = static_cast<int>(p & 0xff);
      int lum = (r * 299 + g * 587 + b * 114) / 1000;
      if (lum > 200) ++light;
      if (lum < 110) ++dark;
    }
  }
  XDestroyImage(img);
  const double all = static_cast<double>(width) * height;
  out.light = static_cast<double>(light) / all;
  out.dark = static_cast<double>(dark) / all;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7 || std::strcmp(argv[5], "--") != 0) {
    std::fprintf(stderr, "usage: window_rows_poller X Y W H -- program [args...]\n");
    return 2;
  }
  const int x = std::atoi(argv[1]), y = std::atoi(argv[2]), w = std::atoi(argv[3]), h = std::atoi(argv[4]);
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::fprintf(stderr, "window_rows_poller: cannot open the display\n");
    return 1;
  }
  XSetErrorHandler(ignoreErrors);
  const long long start = nowMicros();
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  tm local{};
  localtime_r(&wall.tv_sec, &local);
  const long long startOfDay =
      (local.tm_hour * 3600LL + local.tm_min * 60LL + local.tm_sec) * 1000000 + wall.tv_nsec / 1000;
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    dup2(2, 1);  // the program's output goes to standard error: standard output is the figures'
    execvp(argv[6], argv + 6);
    _exit(127);
  }
  if (pid < 0) return 1;
  long long mapped = 0, rows = 0;
  Window win = 0;
  const long long limit = start + 60LL * 1000000;
  while (rows == 0 && nowMicros() < limit) {
    if (win == 0) {
      win = findNamed(dpy, DefaultRootWindow(dpy), "Quorvane");
      if (win != 0) mapped = nowMicros() - start;
    }
    Share s;
    if (win != 0 && readRect(dpy, win, x, y, w, h, s)) {
      if (s.light > 0.4 && s.dark > 0.02) rows = nowMicros() - start;
    }
    if (kill(pid, 0) != 0) break;
    usleep(win == 0 ? 2000 : 1000);
  }
  if (rows == 0) {
    std::fprintf(stderr, "window_rows_poller: no rows within 60 s (mapped %lld us)\n", mapped);
    std::printf("0 0 %d %lld\n", static_cast<int>(pid), startOfDay);
    return 1;
  }
  std::printf("%lld %lld %d %lld\n", mapped, rows, static_cast<int>(pid), startOfDay);
  return 0;
}
