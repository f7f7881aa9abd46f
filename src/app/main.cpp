// The program entry: it only wires the components together.
#include <cstdio>

#include "platform/Settings.h"

int main() {
    const quillmeter::Settings settings = quillmeter::Settings::compiled();
    std::printf("Quillmeter %s (%s)\n", settings.version.c_str(), settings.build.c_str());
    return 0;
}
