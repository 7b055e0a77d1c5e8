/* Asks a window to close as a window manager would: a WM_DELETE_WINDOW client message.
 * With SECONDS, it also stands in for the window manager (on a display that has none) and
 * prints what the window did within that time: "iconify" (it asked to be minimised), "unmap"
 * (it hid itself), "destroy" (it closed) or "nothing"; with "watch" after SECONDS it only
 * watches and sends no close.
 * Usage: wm_close WINDOW-ID [SECONDS [watch]] */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4 || (argc == 4 && strcmp(argv[3], "watch") != 0)) {
    fprintf(stderr, "usage: wm_close WINDOW-ID [SECONDS [watch]]\n");
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (d == NULL) {
    fprintf(stderr, "cannot open display\n");
    return 1;
  }
  Window w = (Window)strtoul(argv[1], NULL, 0);
  Window root = DefaultRootWindow(d);
  /* A window manager's own selection: the requests that clients send to the root. */
  const int watching = argc >= 3;
  if (watching) XSelectInput(d, root, SubstructureRedirectMask | SubstructureNotifyMask);
  XEvent ev = {0};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
  ev.xclient.data.l[1] = CurrentTime;
  if (argc != 4) XSendEvent(d, w, False, NoEventMask, &ev);
  XSync(d, False);
  if (watching) {
    const Atom changeState = XInternAtom(d, "WM_CHANGE_STATE", False);
    const char* seen = "nothing";
    const double until = now() + atof(argv[2]);
    while (now() < until) {
      if (XPending(d) == 0) {
        struct pollfd p = {ConnectionNumber(d), POLLIN, 0};
        poll(&p, 1, 100);
        continue;
      }
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == ClientMessage && e.xclient.window == w && e.xclient.message_type == changeState &&
          e.xclient.data.l[0] == IconicState) {
        seen = "iconify";
        break;
      }
      if (e.type == UnmapNotify && e.xunmap.window == w) {
        seen = "unmap";
        break;
      }
      if (e.type == DestroyNotify && e.xdestroywindow.window == w) {
        seen = "destroy";
        break;
      }
    }
    printf("%s\n", seen);
  }
  XCloseDisplay(d);
  return 0;
}
