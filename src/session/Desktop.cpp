#include "session/Desktop.h"

#include <cstdlib>

#include "session/Command.h"

namespace quillmeter {

bool Desktop::present() {
    for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

bool Desktop::open(const std::string& target) {
    // "setsid -f" forks xdg-open into a new session and returns at once, so the one child
    // started here is reaped right away and the opener is nobody's zombie. A target that
    // starts with "-" would be read as an option.
    if (target.empty() || target.front() == '-') return false;
    return Command::run({"setsid", "-f", "xdg-open", target}, {}, std::chrono::seconds(20)) == 0;
}

}  // namespace quillmeter
