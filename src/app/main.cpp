// The program entry: the application, under the desktop shell (loaded as a module) where
// there is a desktop, on the terminal otherwise.
#include "app/DesktopModule.h"
#include "app/QuillmeterApp.h"

int main(int argc, char** argv) {
    return quillmeter::QuillmeterApp::main(argc, argv, &quillmeter::DesktopModule::make);
}
