#pragma once

#include <filesystem>
#include <memory>

#include "app/Shell.h"

namespace quillmeter {

// The desktop shell, built as a module of its own (lib/quillmeter-desktop.so in the bundle)
// so that a run on the terminal never maps Qt. The module takes the application from the
// executable, which exports it, and offers one entry, `entry`, that makes the shell.
class DesktopModule {
  public:
    // The entry's name in the module: Shell* (int argc, char** argv), the shell or null.
    static constexpr const char* entry = "quillmeter_desktop_shell";

    // The module's place in `bundle`.
    static std::filesystem::path file(const std::filesystem::path& bundle);

    // The desktop shell where a desktop session is there and wanted ("--headless" is not
    // given): the module of the running bundle is loaded and makes it. None otherwise, and
    // none, with a line on standard error, when the module cannot be loaded; the program then
    // runs on the terminal.
    static std::unique_ptr<Shell> make(int argc, char** argv);
};

}  // namespace quillmeter
