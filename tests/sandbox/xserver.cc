/*
 * Runs a private X server as a child process and looks at or acts on the windows that other
 * clients open there. A test starts the server first, connects with the display string it yields,
 * finds a window by name, and passes the result to the capture calls or its id to the others.
 * Pixels come back as plain RGB whatever the visual, so two captures can be compared directly.
 * Failure to start or connect throws, while a request that fails on a window shows up as an empty
 * or false result.
 */
#include "tests/sandbox/xserver.h"

#include <X11/Xutil.h>
#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

namespace tolvo::test {

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so it has to be called straight after the failing call, before anything else can
// overwrite it.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void exec_xvfb(int display_fd, const char* log_path, char* const* argv) {
  // A blocked-signal mask survives exec, so one inherited from the test could keep the server from
  // seeing the SIGTERM that the destructor sends.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const int log_fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (log_fd >= 0) {
    dup2(log_fd, 1);
    dup2(log_fd, 2);
  }
  // dup2 onto itself would keep close-on-exec set.
  if (display_fd == 3)
    fcntl(3, F_SETFD, 0);
  else
    dup2(display_fd, 3);
  execvp("Xvfb", argv);
  // Reached only when exec fails. Exiting closes the child's write end, which the parent sees as
  // end of file, and _exit skips the exit handlers and stdio buffers copied from the test process.
  _exit(127);
}

// Reads the display number that Xvfb writes once it accepts clients.
std::string read_display_number(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string text;
  while (text.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return "";
    pollfd pfd{fd, POLLIN, 0};
    // A timeout or an interrupted poll both go back to the top, where the remaining time is worked
    // out afresh, so repeated signals cannot extend the deadline.
    if (poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[64];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    text.append(buffer, static_cast<size_t>(n));
  }
  return text.substr(0, text.find('\n'));
}

// Xlib's default handler prints the error and exits the process. With this one the failing call
// just returns zero or null, which the methods below check.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

Xvfb::Xvfb(const std::string& log_path, const std::vector<std::string>& screens,
           const std::vector<std::string>& options) {
  // With -noreset the server keeps running and keeps its state when its last client disconnects,
  // so a test may connect several times in turn.
  std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset"};
  for (size_t i = 0; i < screens.size(); ++i) {
    args.insert(args.end(), {"-screen", std::to_string(i), screens[i]});
  }
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // These pointers lead into the strings of args, so args must not change from here until the
  // fork. The list is built before the fork because allocating memory in the child is not
  // async-signal-safe.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
  pid_ = fork();
  if (pid_ < 0) fail("fork");
  if (pid_ == 0) exec_xvfb(fds[1], log_path.c_str(), argv.data());
  // The parent must drop its own write end, or a server that dies early would never produce end of
  // file and the read would last the full 30 seconds.
  close(fds[1]);
  const std::string number = read_display_number(fds[0], std::chrono::seconds(30));
  close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start; see " + log_path);
  display_ = ":" + number;
}

Xvfb::~Xvfb() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // Waiting reaps the child, so no zombie is left and the server is gone when the destructor
  // returns. Only an interrupted wait is repeated.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

XClient::XClient(const std::string& display) {
  // A window that goes away under a request must fail that request, not the
  // whole test program.
  XSetErrorHandler(ignore_x_error);
  display_ = XOpenDisplay(display.c_str());
  if (display_ == nullptr) throw std::runtime_error("cannot open display " + display);
}

XClient::~XClient() { XCloseDisplay(display_); }

// Polls every 20 ms until a match appears or the time is up. The deadline is checked after a look,
// so even a zero timeout gets one. Children are listed from the bottom of the stacking order, so
// of two windows with the same name the lower one is returned.
std::optional<WindowInfo> XClient::find_window(const std::string& name,
                                               std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::optional<WindowInfo> found;
    if (XQueryTree(display_, XDefaultRootWindow(display_), &root_return, &parent, &children,
                   &count) != 0) {
      for (unsigned i = 0; i < count && !found; ++i) {
        char* window_name = nullptr;
        XWindowAttributes attributes;
        // Zero means that the window has no name or has vanished since the tree was read; either
        // way the search moves on.
        if (XFetchName(display_, children[i], &window_name) == 0) continue;
        const bool named = name == window_name;
        XFree(window_name);
        if (!named || XGetWindowAttributes(display_, children[i], &attributes) == 0) continue;
        if (attributes.map_state != IsViewable) continue;
        found = WindowInfo{children[i],
                           name,
                           attributes.x,
                           attributes.y,
                           attributes.width,
                           attributes.height,
                           attributes.border_width};
      }
      if (children != nullptr) XFree(children);
    }
    if (found || Clock::now() >= deadline) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Takes one look, giving a 0x0 image when the window is gone or its pixels cannot be read. The
// size comes from the caller's WindowInfo, not from the window's present size, so after a resize
// the caller needs a fresh find_window.
Image XClient::capture_once(const WindowInfo& window) {
  XSync(display_, False);
  Image image;
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display_, window.id, &attributes) == 0) return image;
  XImage* x_image = XGetImage(display_, window.id, 0, 0, static_cast<unsigned>(window.width),
                              static_cast<unsigned>(window.height), AllPlanes, ZPixmap);
  if (x_image == nullptr) return image;
  std::vector<unsigned long> pixels;
  pixels.reserve(static_cast<size_t>(window.width) * static_cast<size_t>(window.height));
  for (int y = 0; y < window.height; ++y)
    for (int x = 0; x < window.width; ++x) pixels.push_back(XGetPixel(x_image, x, y));
  XDestroyImage(x_image);
  // Each distinct pixel's colour, looked up in one request.
  std::map<unsigned long, uint32_t> colours;
  for (unsigned long pixel : pixels) colours.emplace(pixel, 0);
  std::vector<XColor> cells;
  cells.reserve(colours.size());
  for (const auto& [pixel, rgb] : colours) cells.push_back(XColor{pixel, 0, 0, 0, 0, 0});
  // Fills in the 16-bit channels of each cell from the window's own colormap, which is what makes
  // the result independent of the visual.
  XQueryColors(display_, attributes.colormap, cells.data(), static_cast<int>(cells.size()));
  for (const XColor& cell : cells) {
    // Keeps the high byte of each channel: red 0xFFFF, green 0x8080 and blue 0 become 0xFF8000.
    colours[cell.pixel] = (static_cast<uint32_t>(cell.red >> 8) << 16) |
                          (static_cast<uint32_t>(cell.green >> 8) << 8) |
                          static_cast<uint32_t>(cell.blue >> 8);
  }
  image.width = window.width;
  image.height = window.height;
  image.pixels.reserve(pixels.size());
  for (unsigned long pixel : pixels) image.pixels.push_back(colours[pixel]);
  return image;
}

Image XClient::capture(const WindowInfo& window) {
  Image image = capture_once(window);
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    Image again = capture_once(window);
    if (again == image) break;
    image = std::move(again);
  }
  return image;
}

// Looks at least once, even with a zero timeout. The comparison covers width and height too, so
// the caller must compare the result with what it expected to tell success from a timeout.
Image XClient::wait_for_image(const WindowInfo& window, const Image& expected,
                              std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  Image image = capture_once(window);
  while (image != expected && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    image = capture_once(window);
  }
  return image;
}

// Gives "none" when the property is missing, and an empty string when it is there but sets none of
// the four hints below.
std::string XClient::size_hints(Window window) {
  XSizeHints hints{};
  long supplied = 0;
  if (XGetWMNormalHints(display_, window, &hints, &supplied) == 0) return "none";
  std::string text;
  auto add = [&text](const char* name, int a, const char* between, int b) {
    if (!text.empty()) text += ' ';
    text.append(name).append(" ").append(std::to_string(a));
    text.append(between).append(std::to_string(b));
  };
  if (hints.flags & (PPosition | USPosition)) add("position", hints.x, ",", hints.y);
  if (hints.flags & (PSize | USSize)) add("size", hints.width, "x", hints.height);
  if (hints.flags & PMinSize) add("minimum", hints.min_width, "x", hints.min_height);
  if (hints.flags & PMaxSize) add("maximum", hints.max_width, "x", hints.max_height);
  return text;
}

// True means only that the message was sent; the client decides whether and when to close, so a
// test has to wait for the effect itself.
bool XClient::request_close(Window window) {
  const Atom protocols = XInternAtom(display_, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(display_, "WM_DELETE_WINDOW", False);
  Atom* listed = nullptr;
  int count = 0;
  bool takes_part = false;
  if (XGetWMProtocols(display_, window, &listed, &count) != 0) {
    for (int i = 0; i < count; ++i) takes_part = takes_part || listed[i] == delete_window;
    XFree(listed);
  }
  if (!takes_part) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(delete_window);
  event.xclient.data.l[1] = CurrentTime;
  // An empty event mask sends it to the client that made the window.
  XSendEvent(display_, window, False, NoEventMask, &event);
  XSync(display_, False);
  return true;
}

void XClient::destroy_window(Window window) {
  XDestroyWindow(display_, window);
  XSync(display_, False);
}

void XClient::kill_client(Window window) {
  // The round trip makes sure the server has handled the request before the caller goes on; Xlib
  // would otherwise leave it in its output buffer.
  XKillClient(display_, window);
  XSync(display_, False);
}

void XClient::resize(Window window, int width, int height) {
  XResizeWindow(display_, window, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSync(display_, False);
}

Window XClient::map_cover(int x, int y, int width, int height) {
  const unsigned long black = XBlackPixel(display_, XDefaultScreen(display_));
  const Window cover = XCreateSimpleWindow(display_, XDefaultRootWindow(display_), x, y,
                                           static_cast<unsigned>(width),
                                           static_cast<unsigned>(height), 0, black, black);
  // Exposure must be selected before mapping, or the first Expose event would not be sent to this
  // client and the wait below would block forever.
  XSelectInput(display_, cover, ExposureMask);
  XMapRaised(display_, cover);
  // Shown once the server has sent its first exposure.
  XEvent event;
  XWindowEvent(display_, cover, ExposureMask, &event);
  XSync(display_, False);
  return cover;
}

void XClient::unmap(Window window) {
  XUnmapWindow(display_, window);
  XSync(display_, False);
}

int XClient::fill_colormap(const std::vector<uint32_t>& colours) {
  const Colormap colormap = XDefaultColormap(display_, XDefaultScreen(display_));
  std::vector<unsigned long> taken;
  unsigned long pixel = 0;
  // Takes one cell at a time until the server refuses, which finds every free cell without knowing
  // the count beforehand. The cells stay allocated to this connection after the return.
  while (XAllocColorCells(display_, colormap, False, nullptr, 0, &pixel, 1) != 0) {
    taken.push_back(pixel);
  }
  std::vector<XColor> cells;
  for (size_t i = 0; i < taken.size(); ++i) {
    const uint32_t rgb = i < colours.size() ? colours[i] : 0;
    XColor cell{};
    cell.pixel = taken[i];
    // Multiplying by 257 repeats the byte in both halves: 0x80 becomes 0x8080 and 0xFF becomes
    // 0xFFFF. The high byte that capture_once keeps is then the original value.
    cell.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257);
    cell.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257);
    cell.blue = static_cast<unsigned short>((rgb & 0xFF) * 257);
    cell.flags = DoRed | DoGreen | DoBlue;
    cells.push_back(cell);
  }
  XStoreColors(display_, colormap, cells.data(), static_cast<int>(cells.size()));
  XSync(display_, False);
  return static_cast<int>(taken.size());
}

void save_png(const std::string& path, const Image& image) {
  // Packs each pixel into three bytes in R, G, B order with no row padding, so 0xFF8000 becomes FF
  // 80 00. The zero row stride passed to libpng below relies on this tight layout.
  std::vector<unsigned char> rgb;
  rgb.reserve(image.pixels.size() * 3);
  for (uint32_t p : image.pixels) {
    rgb.push_back(static_cast<unsigned char>(p >> 16));
    rgb.push_back(static_cast<unsigned char>((p >> 8) & 0xFF));
    rgb.push_back(static_cast<unsigned char>(p & 0xFF));
  }
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGB;
  // A picture that cannot be written costs the reader a look, not the test.
  png_image_write_to_file(&png, path.c_str(), 0, rgb.data(), 0, nullptr);
}

}  // namespace tolvo::test
