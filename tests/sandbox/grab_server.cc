// sandbox_grab_server DISPLAY: holds a grab of the X server, so that it
// serves no other client, until the process is killed. Prints "grabbed" once
// the grab is in force.
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  Display* display = XOpenDisplay(argv[1]);
  if (display == nullptr) return 1;
  XGrabServer(display);
  XSync(display, False);
  std::puts("grabbed");
  std::fflush(stdout);
  for (;;) pause();
}
