// The desktop module's entry, named as DesktopModule::entry says: makes the desktop shell. The
// application it drives is the executable's, which exports it to this module.
#include "ui/DesktopShell.h"

extern "C" __attribute__((visibility("default"))) quillmeter::Shell* quillmeter_desktop_shell(
    int argc, char** argv) {
    return quillmeter::DesktopShell::make(argc, argv).release();
}
