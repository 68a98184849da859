// The titles of the top-level windows of the X11 display, topmost first, for recognising
// a call in a browser by its window title.
//
// Through xcb, not Xlib: a window may vanish between the listing and the reading of its
// title, and Xlib's default error handler ends the program on that BadWindow, while xcb
// hands the error back with the reply. On a Wayland session other programs' windows
// cannot be seen; only XWayland windows are listed there, and call recognition goes on by
// application alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct xcb_connection_t;

namespace orvane::platform {

// Longest part of a title that is read, in bytes.
inline constexpr std::size_t kWindowTitleCap = 4096;

// ISO 8859-1 text (the encoding of WM_NAME) as UTF-8.
std::string latin1_to_utf8(std::string_view text);

class WindowTitleReader {
 public:
  // Connects to `display` (DISPLAY when empty).
  static std::expected<std::unique_ptr<WindowTitleReader>, std::string> connect(std::string_view display = {});
  ~WindowTitleReader();
  WindowTitleReader(const WindowTitleReader&) = delete;
  WindowTitleReader& operator=(const WindowTitleReader&) = delete;

  // False once the connection to the server is broken; a new one is needed then.
  bool alive() const;

  // The top-level windows, topmost first: the window manager's stacking list when a
  // window manager announces one, else the root's mapped children.
  std::expected<std::vector<std::uint32_t>, std::string> list_windows();

  // The titles of `windows`, in their order: _NET_WM_NAME as UTF-8 (bad bytes replaced),
  // else WM_NAME as Latin-1, each cut at kWindowTitleCap. Windows that are gone and titles
  // that are empty or only white space are left out.
  std::vector<std::string> read_titles(std::span<const std::uint32_t> windows);

  // list_windows, then read_titles.
  std::expected<std::vector<std::string>, std::string> titles();

  xcb_connection_t* connection() const { return conn_; }
  std::uint32_t root() const { return root_; }

 private:
  WindowTitleReader() = default;

  xcb_connection_t* conn_ = nullptr;
  std::uint32_t root_ = 0;
  std::uint32_t atom_utf8_string_ = 0;
  std::uint32_t atom_net_wm_name_ = 0;
  std::uint32_t atom_client_list_stacking_ = 0;
  std::uint32_t atom_supporting_wm_check_ = 0;
};

}  // namespace orvane::platform
