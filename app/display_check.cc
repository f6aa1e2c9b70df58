// Whether the window can start, from the environment alone.
#include "app/display_check.h"

#include <cstdlib>
#include <string_view>

namespace app {
namespace {

bool IsSet(const char* value) { return value != nullptr && *value != '\0'; }

// True when every entry of QT_QPA_PLATFORM is xcb. The variable is a list of
// fallbacks separated by ';', each a plugin name with options after ':'
// ("xcb:nograb"). Any other plugin (offscreen, wayland, vnc, eglfs, ...)
// was chosen on purpose and finds its own display, or needs none.
bool OnlyXcb(std::string_view platforms) {
  while (true) {
    const std::size_t end = platforms.find(';');
    const std::string_view entry = platforms.substr(0, end);
    if (entry.substr(0, entry.find(':')) != "xcb") return false;
    if (end == std::string_view::npos) return true;
    platforms.remove_prefix(end + 1);
  }
}

}  // namespace

DisplayEnvironment ProcessDisplayEnvironment() {
  return {std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"), std::getenv("QT_QPA_PLATFORM")};
}

std::string MissingDisplayReason(const DisplayEnvironment& env) {
  // Set but empty counts as unset: Qt then takes its default plugin (xcb)
  // and the X library takes an empty DISPLAY for none.
  if (IsSet(env.qt_qpa_platform)) {
    if (OnlyXcb(env.qt_qpa_platform) && !IsSet(env.display)) {
      return "QT_QPA_PLATFORM is " + std::string(env.qt_qpa_platform) + " and DISPLAY is not set";
    }
    return {};
  }
  if (IsSet(env.display) || IsSet(env.wayland_display)) return {};
  return "neither DISPLAY nor WAYLAND_DISPLAY is set";
}

std::string NoDisplayText(const std::string& program, const std::string& reason) {
  return program + ": no graphical display (" + reason +
         "). The window needs one; from a console use the command line: " + program + " --help\n";
}

}  // namespace app
