/* Asks the top-level window with the given title to close, as a window manager's close button
 * does (a WM_DELETE_WINDOW client message), for end-to-end tests under a bare X server.
 * Usage: mivo-e2e-close TITLE            (exit status 1 when no such window exists)
 *        mivo-e2e-close --exists TITLE   only tells whether the window is there (0) or not (1) */
#include <stdio.h>
#include <string.h>

#include <X11/Xlib.h>

/* The first mapped window with the title (GTK also names its hidden client-leader window). */
static Window find_window(Display* display, Window window, const char* title) {
  char* name = NULL;
  if (XFetchName(display, window, &name) && name != NULL) {
    int match = strcmp(name, title) == 0;
    XFree(name);
    XWindowAttributes attributes;
    if (match && XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable)
      return window;
  }
  Window root, parent, *children = NULL;
  unsigned int count = 0;
  Window found = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && !found; ++i) found = find_window(display, children[i], title);
    if (children) XFree(children);
  }
  return found;
}

int main(int argc, char** argv) {
  int only_check = argc == 3 && strcmp(argv[1], "--exists") == 0;
  if (argc != 2 && !only_check) {
    fprintf(stderr, "usage: %s [--exists] TITLE\n", argv[0]);
    return 2;
  }
  const char* title = argv[argc - 1];
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  Window window = find_window(display, DefaultRootWindow(display), title);
  if (!window || only_check) {
    XCloseDisplay(display);
    return window ? 0 : 1;
  }
  XEvent event;
  memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
  return 0;
}
