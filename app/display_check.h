// Whether the window can start: a graphical display, told by the
// environment before Qt is started (Qt aborts the process without one).
#pragma once

#include <string>

namespace app {

// The variables Qt finds its platform and display by; null means unset.
struct DisplayEnvironment {
  const char* display = nullptr;          // DISPLAY: the X server
  const char* wayland_display = nullptr;  // WAYLAND_DISPLAY: the Wayland compositor
  const char* qt_qpa_platform = nullptr;  // QT_QPA_PLATFORM: Qt's platform plugin(s)
};

DisplayEnvironment ProcessDisplayEnvironment();

// Empty when the window can start; otherwise why it cannot, for the user.
std::string MissingDisplayReason(const DisplayEnvironment& env);

// The whole message for stderr, naming the command line as the way on.
std::string NoDisplayText(const std::string& program, const std::string& reason);

}  // namespace app
