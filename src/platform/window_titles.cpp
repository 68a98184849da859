#include "platform/window_titles.h"

#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "util/unicode.h"

namespace orvane::platform {

namespace {

// Frees what xcb hands out with malloc.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbPtr = std::unique_ptr<T, FreeDeleter>;

// A reply, or none when the request failed (a window gone: BadWindow).
template <class Reply, class Cookie, class Fn>
XcbPtr<Reply> reply(xcb_connection_t* conn, Cookie cookie, Fn fn) {
  xcb_generic_error_t* error = nullptr;
  XcbPtr<Reply> r(fn(conn, cookie, &error));
  std::free(error);
  return r;
}

XcbPtr<xcb_get_property_reply_t> property_reply(xcb_connection_t* conn, xcb_get_property_cookie_t cookie) {
  return reply<xcb_get_property_reply_t>(conn, cookie, xcb_get_property_reply);
}

std::string_view property_bytes(const xcb_get_property_reply_t& r) {
  if (r.format != 8) return {};
  return {static_cast<const char*>(xcb_get_property_value(&r)),
          static_cast<std::size_t>(xcb_get_property_value_length(&r))};
}

std::vector<std::uint32_t> property_windows(const xcb_get_property_reply_t& r) {
  if (r.type != XCB_ATOM_WINDOW || r.format != 32) return {};
  const auto* ids = static_cast<const std::uint32_t*>(xcb_get_property_value(&r));
  const int n = xcb_get_property_value_length(&r) / 4;
  return std::vector<std::uint32_t>(ids, ids + std::max(n, 0));
}

std::optional<std::uint32_t> intern(xcb_connection_t* conn, std::string_view name) {
  auto r = reply<xcb_intern_atom_reply_t>(
      conn, xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(name.size()), name.data()), xcb_intern_atom_reply);
  if (!r) return std::nullopt;
  return r->atom;
}

constexpr std::uint32_t kTitleWords = kWindowTitleCap / 4;
constexpr std::uint32_t kMaxListWords = 1u << 16;  // far more windows than any desktop holds

}  // namespace

std::string latin1_to_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) util::append_utf8(out, c);  // Latin-1 bytes are the first 256 code points
  return out;
}

std::expected<std::unique_ptr<WindowTitleReader>, std::string> WindowTitleReader::connect(std::string_view display) {
  const std::string name(display);
  int screen_number = 0;
  std::unique_ptr<WindowTitleReader> reader(new WindowTitleReader());
  reader->conn_ = xcb_connect(name.empty() ? nullptr : name.c_str(), &screen_number);
  if (xcb_connection_has_error(reader->conn_)) return std::unexpected(std::string("cannot connect to the X display"));
  auto it = xcb_setup_roots_iterator(xcb_get_setup(reader->conn_));
  for (int i = 0; it.rem && i < screen_number; ++i) xcb_screen_next(&it);
  if (!it.rem) return std::unexpected(std::string("the X display has no such screen"));
  reader->root_ = it.data->root;
  const auto utf8 = intern(reader->conn_, "UTF8_STRING");
  const auto wm_name = intern(reader->conn_, "_NET_WM_NAME");
  const auto stacking = intern(reader->conn_, "_NET_CLIENT_LIST_STACKING");
  const auto check = intern(reader->conn_, "_NET_SUPPORTING_WM_CHECK");
  if (!utf8 || !wm_name || !stacking || !check) return std::unexpected(std::string("the X display refused an atom"));
  reader->atom_utf8_string_ = *utf8;
  reader->atom_net_wm_name_ = *wm_name;
  reader->atom_client_list_stacking_ = *stacking;
  reader->atom_supporting_wm_check_ = *check;
  return reader;
}

WindowTitleReader::~WindowTitleReader() {
  if (conn_) xcb_disconnect(conn_);
}

bool WindowTitleReader::alive() const { return conn_ && !xcb_connection_has_error(conn_); }

std::expected<std::vector<std::uint32_t>, std::string> WindowTitleReader::list_windows() {
  if (!alive()) return std::unexpected(std::string("the connection to the X display is broken"));

  // A window manager names its check window on the root and on that window itself; a
  // stale name left by a manager that has gone fails the second test.
  auto check_root = property_reply(
      conn_, xcb_get_property(conn_, 0, root_, atom_supporting_wm_check_, XCB_ATOM_WINDOW, 0, 1));
  auto stacking_cookie =
      xcb_get_property(conn_, 0, root_, atom_client_list_stacking_, XCB_ATOM_WINDOW, 0, kMaxListWords);
  bool managed = false;
  if (check_root) {
    const auto ids = property_windows(*check_root);
    if (!ids.empty()) {
      auto check_self = property_reply(
          conn_, xcb_get_property(conn_, 0, ids.front(), atom_supporting_wm_check_, XCB_ATOM_WINDOW, 0, 1));
      managed = check_self && property_windows(*check_self) == ids;
    }
  }
  auto stacking = property_reply(conn_, stacking_cookie);
  if (managed && stacking && stacking->type == XCB_ATOM_WINDOW) {
    auto windows = property_windows(*stacking);
    std::ranges::reverse(windows);  // the list runs bottom to top
    return windows;
  }

  auto tree = reply<xcb_query_tree_reply_t>(conn_, xcb_query_tree(conn_, root_), xcb_query_tree_reply);
  if (!tree) return std::unexpected(std::string("the X display did not list its windows"));
  const auto* children = xcb_query_tree_children(tree.get());
  const int n = xcb_query_tree_children_length(tree.get());
  std::vector<xcb_get_window_attributes_cookie_t> cookies;
  cookies.reserve(static_cast<std::size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) cookies.push_back(xcb_get_window_attributes(conn_, children[i]));
  std::vector<std::uint32_t> windows;
  for (int i = n - 1; i >= 0; --i) {  // the tree runs bottom to top
    auto attrs = reply<xcb_get_window_attributes_reply_t>(conn_, cookies[static_cast<std::size_t>(i)],
                                                          xcb_get_window_attributes_reply);
    if (attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE) windows.push_back(children[i]);
  }
  return windows;
}

std::vector<std::string> WindowTitleReader::read_titles(std::span<const std::uint32_t> windows) {
  std::vector<std::string> titles;
  if (!alive()) return titles;
  // Every request goes out before the first reply is awaited: one round trip in all.
  std::vector<std::pair<xcb_get_property_cookie_t, xcb_get_property_cookie_t>> cookies;
  cookies.reserve(windows.size());
  for (std::uint32_t w : windows) {
    cookies.emplace_back(
        xcb_get_property(conn_, 0, w, atom_net_wm_name_, atom_utf8_string_, 0, kTitleWords),
        xcb_get_property(conn_, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, kTitleWords));
  }
  for (const auto& [net_cookie, plain_cookie] : cookies) {
    auto net = property_reply(conn_, net_cookie);
    auto plain = property_reply(conn_, plain_cookie);
    std::string title;
    if (net && net->type == atom_utf8_string_ && !property_bytes(*net).empty()) {
      title = util::to_valid_utf8(property_bytes(*net));
    } else if (plain && !property_bytes(*plain).empty()) {
      const auto bytes = property_bytes(*plain);
      title = plain->type == atom_utf8_string_ ? util::to_valid_utf8(bytes) : latin1_to_utf8(bytes);
    }
    const auto trimmed = util::trim_white_space(title);
    if (!trimmed || trimmed->empty()) continue;
    titles.push_back(std::move(title));
  }
  return titles;
}

std::expected<std::vector<std::string>, std::string> WindowTitleReader::titles() {
  auto windows = list_windows();
  if (!windows) return std::unexpected(windows.error());
  return read_titles(*windows);
}

}  // namespace orvane::platform
