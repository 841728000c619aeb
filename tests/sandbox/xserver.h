// An X server of a test's own and a look at the viewer's window on it.
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvo::test {

// A private Xvfb, by default with one 1024x768 24-bit screen. It picks its own
// display number (-displayfd), so that tests running side by side never race
// for one.
class Xvfb {
 public:
  // Starts the server with a screen for each "WxHxD" of `screens` and the
  // further `options` (such as "-cc", "2" for StaticColor), and waits until it
  // accepts clients; throws when it cannot. The server's own output goes to
  // `log_path`.
  explicit Xvfb(const std::string& log_path,
                const std::vector<std::string>& screens = {"1024x768x24"},
                const std::vector<std::string>& options = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }  // e.g. ":3"
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Pixels as 0xRRGGBB, row by row, whatever the visual: each channel is the
// colour's top 8 bits as the window's colormap holds it.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;

  uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y * width + x)]; }
  bool operator==(const Image&) const = default;
};

// Where the window sits and what it is called.
struct WindowInfo {
  Window id = 0;
  std::string name;
  int x = 0, y = 0;
  int width = 0, height = 0;
  int border_width = 0;
};

// A client connection to the test's server.
class XClient {
 public:
  // ":3" or ":3.1": the screen that the name chooses is the one looked at.
  explicit XClient(const std::string& display);  // throws when it cannot connect
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  // The first mapped child of the root window with this name.
  std::optional<WindowInfo> find_window(const std::string& name, std::chrono::milliseconds timeout);
  // The window's pixels, once two looks a moment apart agree: the viewer's last
  // requests may still be queued in the server when the test looks.
  Image capture(const WindowInfo& window);
  // The window's pixels once they are `expected`, or the last look when the
  // time runs out first.
  Image wait_for_image(const WindowInfo& window, const Image& expected,
                       std::chrono::milliseconds timeout);

  // The window's WM_NORMAL_HINTS as a window manager reads them, each that is
  // set: "position 0,0 size 600x600 minimum 600x600 maximum 600x600".
  std::string size_hints(Window window);

  // What a window manager does. A close request goes to a window that takes
  // part in WM_DELETE_WINDOW; false when the window does not.
  bool request_close(Window window);
  void destroy_window(Window window);
  // Closes the connection of the client that made the window, as xkill does.
  void kill_client(Window window);

  // What a window manager that ignores the size hints does.
  void resize(Window window, int width, int height);

  // Maps a black window of this size at (x, y) of the root, over what lies
  // there, and returns once it is shown.
  Window map_cover(int x, int y, int width, int height);
  void unmap(Window window);

  // Takes every free cell of the default colormap (a read-write visual's)
  // for this client and gives them `colours` (0xRRGGBB), black past their
  // end. The number of cells taken.
  int fill_colormap(const std::vector<uint32_t>& colours);

 private:
  Display* display_ = nullptr;
  Image capture_once(const WindowInfo& window);
};

// Writes an 8-bit RGB PNG, for people to look at.
void save_png(const std::string& path, const Image& image);

}  // namespace tolvo::test
