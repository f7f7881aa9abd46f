// The program entry of the desktop build: the application under the desktop shell where
// there is a desktop, on the terminal otherwise.
#include "app/QuillmeterApp.h"
#include "ui/DesktopShell.h"

int main(int argc, char** argv) {
    return quillmeter::QuillmeterApp::main(argc, argv, &quillmeter::DesktopShell::make);
}
