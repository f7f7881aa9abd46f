// The program entry: it only hands over to the application.
#include "app/QuillmeterApp.h"

int main(int argc, char** argv) {
    return quillmeter::QuillmeterApp::main(argc, argv);
}
