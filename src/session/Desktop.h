#pragma once

#include <string>

namespace quillmeter {

// The user's desktop session, where there is one: opening an address in the default browser
// (or a folder in the file manager) with xdg-open.
class Desktop {
  public:
    // Whether a graphical session is there to open things in (DISPLAY or WAYLAND_DISPLAY).
    static bool present();

    // Opens `target` with xdg-open, started without a shell in a session of its own, so it
    // outlives this process and leaves nothing to reap. False when it could not be started.
    static bool open(const std::string& target);
};

}  // namespace quillmeter
