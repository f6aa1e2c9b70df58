// The window's display check: which environments let Qt start.
#include "app/display_check.h"

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(DisplayCheckTest, DecidesFromTheEnvironment) {
  struct Case {
    const char* display;
    const char* wayland_display;
    const char* qt_qpa_platform;
    const char* reason;  // "" when the window can start
  };
  const Case cases[] = {
      // A console: nothing set, or set but empty.
      {nullptr, nullptr, nullptr, "neither DISPLAY nor WAYLAND_DISPLAY is set"},
      {"", "", "", "neither DISPLAY nor WAYLAND_DISPLAY is set"},
      {"", nullptr, nullptr, "neither DISPLAY nor WAYLAND_DISPLAY is set"},
      // Qt's default platform with a display.
      {":0", nullptr, nullptr, ""},
      {"localhost:10.0", nullptr, "", ""},
      {nullptr, "wayland-0", nullptr, ""},
      {":1", "wayland-0", nullptr, ""},
      // A platform chosen on purpose that needs no DISPLAY.
      {nullptr, nullptr, "offscreen", ""},
      {nullptr, nullptr, "minimal", ""},
      {nullptr, nullptr, "vnc:size=800x600", ""},
      {nullptr, nullptr, "wayland", ""},
      {nullptr, nullptr, "xcb;offscreen", ""},
      // xcb alone needs an X server, whatever else is set.
      {nullptr, nullptr, "xcb", "QT_QPA_PLATFORM is xcb and DISPLAY is not set"},
      {"", "wayland-0", "xcb", "QT_QPA_PLATFORM is xcb and DISPLAY is not set"},
      {nullptr, nullptr, "xcb:nograb", "QT_QPA_PLATFORM is xcb:nograb and DISPLAY is not set"},
      {nullptr, nullptr, "xcb;xcb", "QT_QPA_PLATFORM is xcb;xcb and DISPLAY is not set"},
      {":0", nullptr, "xcb", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("DISPLAY=") + (c.display ? c.display : "(unset)") +
                 " WAYLAND_DISPLAY=" + (c.wayland_display ? c.wayland_display : "(unset)") +
                 " QT_QPA_PLATFORM=" + (c.qt_qpa_platform ? c.qt_qpa_platform : "(unset)"));
    EXPECT_EQ(MissingDisplayReason({c.display, c.wayland_display, c.qt_qpa_platform}), c.reason);
  }
}

}  // namespace
}  // namespace app
