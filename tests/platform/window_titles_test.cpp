// The window-title reader against a private Xvfb, with windows this test makes itself.
#include "platform/window_titles.h"

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/xvfb.h"

namespace orvane::platform {
namespace {

using Titles = std::vector<std::string>;

// The test's own client: makes windows and sets their names and the root's properties.
class Client {
 public:
  // The null second argument discards the display's preferred screen number, so the first screen
  // in the setup is used and root() is that screen's root window.
  explicit Client(const std::string& display) : conn_(xcb_connect(display.c_str(), nullptr)) {
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
  }
  ~Client() { xcb_disconnect(conn_); }
  bool ok() const { return !xcb_connection_has_error(conn_); }
  std::uint32_t root() const { return screen_->root; }

  // Makes a full round trip. The 0 for only_if_exists has the server create a missing atom, so
  // property names unknown to a bare server still work.
  std::uint32_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                    nullptr);
    // Zero is XCB_ATOM_NONE. The reply is allocated by xcb and belongs to the caller, hence the
    // free, which also accepts null.
    const std::uint32_t a = r ? r->atom : 0;
    std::free(r);
    return a;
  }

  // The id is generated on the client side, so it is returned before the server has handled the
  // requests; call sync() before another connection looks. A new window goes on top of its
  // siblings, so creation order is stacking order from the bottom up.
  std::uint32_t window(bool mapped = true) {
    const std::uint32_t w = xcb_generate_id(conn_);
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, screen_->root, 0, 0, 100, 50, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, 0, nullptr);
    if (mapped) xcb_map_window(conn_, w);
    return w;
  }
  // Format 8 sends the bytes untouched with an explicit length, which lets tests store text that
  // is invalid for the type they name.
  void set(std::uint32_t w, const char* property, const char* type, std::string_view bytes) {
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, atom(property), atom(type), 8,
                        static_cast<std::uint32_t>(bytes.size()), bytes.data());
  }
  // With format 32 the length counts ids, not bytes: three windows give 3, though 12 bytes are
  // sent.
  void set_windows(std::uint32_t w, const char* property, const std::vector<std::uint32_t>& ids) {
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, atom(property), XCB_ATOM_WINDOW, 32,
                        static_cast<std::uint32_t>(ids.size()), ids.data());
  }
  void destroy(std::uint32_t w) { xcb_destroy_window(conn_, w); }
  // Waits until the server has carried out everything sent so far.
  void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

 private:
  xcb_connection_t* conn_;
  // Points into the setup data owned by conn_, so it must not be used after the disconnect.
  xcb_screen_t* screen_;
};

// Starts a server for each test, so windows and root properties from one test cannot show up in
// another. A failed ASSERT in SetUp keeps the test body from running with null members.
class WindowTitlesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = test::Xvfb::start();
    ASSERT_TRUE(server) << server.error();
    x_ = std::move(*server);
    client_ = std::make_unique<Client>(x_->display());
    ASSERT_TRUE(client_->ok());
    auto reader = WindowTitleReader::connect(x_->display());
    ASSERT_TRUE(reader) << reader.error();
    reader_ = std::move(*reader);
  }

  // Members are destroyed in reverse order, so the reader and the client go before the server
  // object they connect to. Keep x_ first.
  std::unique_ptr<test::Xvfb> x_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<WindowTitleReader> reader_;
};

// Seven windows are made and four titles come back: the blank, nameless and unmapped ones drop
// out, and the rest appear in reverse order of creation.
TEST_F(WindowTitlesTest, WithoutAWindowManagerReadsTheMappedTopLevelWindowsTopmostFirst) {
  Client& c = *client_;
  const auto utf8 = c.window();
  c.set(utf8, "_NET_WM_NAME", "UTF8_STRING", "R\u00e9union \u2013 Zoom Meeting \u4f1a\u8bae");
  c.set(utf8, "WM_NAME", "STRING", "ignored when _NET_WM_NAME is set");
  const auto latin1 = c.window();
  // A STRING property is Latin-1: the single byte E9 must come out as the two-byte UTF-8 é.
  c.set(latin1, "WM_NAME", "STRING", "Caf\xe9 call");
  const auto blank = c.window();
  c.set(blank, "_NET_WM_NAME", "UTF8_STRING", " \t ");
  c.window();  // no name at all
  const auto hidden = c.window(/*mapped=*/false);
  c.set(hidden, "WM_NAME", "STRING", "Unmapped Zoom Meeting");
  const auto bad = c.window();
  // FF and FE can never occur in UTF-8; each is replaced by its own U+FFFD and the text around
  // them is kept.
  c.set(bad, "_NET_WM_NAME", "UTF8_STRING", "Meet \xff\xfe end");
  const auto longer = c.window();
  c.set(longer, "_NET_WM_NAME", "UTF8_STRING", std::string(10'000, 'x'));
  // The reader has its own connection, and the server promises no order between connections, so
  // the changes must be complete before it asks.
  c.sync();

  auto titles = reader_->titles();
  ASSERT_TRUE(titles) << titles.error();
  ASSERT_EQ(titles->size(), 4u) << ::testing::PrintToString(*titles);
  EXPECT_EQ((*titles)[0], std::string(kWindowTitleCap, 'x'));
  EXPECT_EQ((*titles)[1], "Meet \uFFFD\uFFFD end");
  EXPECT_EQ((*titles)[2], "Caf\u00e9 call");
  EXPECT_EQ((*titles)[3], "R\u00e9union \u2013 Zoom Meeting \u4f1a\u8bae");
}

// Calls the listing and reading steps separately, so that a window can vanish at a known point
// between them.
TEST_F(WindowTitlesTest, AWindowDestroyedBetweenListingAndReadingIsLeftOut) {
  Client& c = *client_;
  const auto first = c.window();
  c.set(first, "WM_NAME", "STRING", "first");
  const auto doomed = c.window();
  c.set(doomed, "WM_NAME", "STRING", "doomed");
  const auto last = c.window();
  c.set(last, "WM_NAME", "STRING", "last");
  c.sync();

  auto windows = reader_->list_windows();
  ASSERT_TRUE(windows) << windows.error();
  ASSERT_EQ(*windows, (std::vector<std::uint32_t>{last, doomed, first}));
  c.destroy(doomed);
  // Without this wait the reader's requests could reach the server before the destruction and
  // still find the title.
  c.sync();
  EXPECT_EQ(reader_->read_titles(*windows), (Titles{"last", "first"}));
  // The connection survives the error and keeps working.
  EXPECT_TRUE(reader_->alive());
  EXPECT_EQ(reader_->titles().value_or(Titles{}), (Titles{"last", "first"}));
}

// The stacking list runs bottom to top, so titles come out reversed. It counts only while the
// check window named by the root carries the same property pointing to itself; until then the
// reader falls back to mapped top-level windows.
TEST_F(WindowTitlesTest, AWindowManagerStackingListIsReadTopmostFirstAndAStaleOneIsIgnored) {
  Client& c = *client_;
  const auto bottom = c.window();
  c.set(bottom, "WM_NAME", "STRING", "bottom");
  const auto minimised = c.window(/*mapped=*/false);  // a managed window may be unmapped (iconic)
  c.set(minimised, "WM_NAME", "STRING", "minimised");
  const auto top = c.window();
  c.set(top, "WM_NAME", "STRING", "top");
  const auto stray = c.window();  // mapped, but not managed
  c.set(stray, "WM_NAME", "STRING", "stray");
  // Unmapped and without a name, so it adds no title of its own in either reading.
  const auto check = c.window(/*mapped=*/false);
  c.set_windows(c.root(), "_NET_SUPPORTING_WM_CHECK", {check});
  c.set_windows(c.root(), "_NET_CLIENT_LIST_STACKING", {bottom, minimised, top});
  c.sync();

  // The check window does not name itself: a manager that has gone left this behind.
  EXPECT_EQ(reader_->titles().value_or(Titles{}), (Titles{"stray", "top", "bottom"}));

  // Now the list is believed: minimised appears although unmapped, and stray disappears although
  // mapped.
  c.set_windows(check, "_NET_SUPPORTING_WM_CHECK", {check});
  c.sync();
  EXPECT_EQ(reader_->titles().value_or(Titles{}), (Titles{"top", "minimised", "bottom"}));
}

TEST(WindowTitlesNoDisplayTest, ADisplayThatCannotBeReachedIsAnError) {
  EXPECT_FALSE(WindowTitleReader::connect(":9999").has_value());
}

// Bytes from 80 up become two UTF-8 bytes: E9 gives C3 A9, FF gives C3 BF and 80 gives C2 80. The
// last one shows that 80 stays a control character, as in Latin-1, and is not read as
// Windows-1252.
TEST(Latin1Test, EveryByteBecomesItsCodePoint) {
  EXPECT_EQ(latin1_to_utf8("A\xe9\xff\x80"), "A\u00e9\u00ff\u0080");
  EXPECT_EQ(latin1_to_utf8(""), "");
}

}  // namespace
}  // namespace orvane::platform
