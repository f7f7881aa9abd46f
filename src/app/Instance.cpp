#include "app/Instance.h"

#include <regex>

namespace quillmeter {
namespace {

bool isTranslocated(std::string_view path) {
    return path.find("/AppTranslocation/") != std::string_view::npos;
}

// The program's mounted disk image: "/Volumes/Quillmeter/" or "/Volumes/Quillmeter <n>/".
bool isOnDiskImage(std::string_view path) {
    static const std::regex diskImage("^/Volumes/Quillmeter( [0-9]+)?/");
    return std::regex_search(path.begin(), path.end(), diskImage);
}

}  // namespace

bool Instance::isQuarantined(std::string_view path) {
    return isTranslocated(path) || isOnDiskImage(path);
}

Instance::Decision Instance::decide(std::string_view me, const std::vector<std::string>& others) {
    if (others.empty()) return Decision::run;
    if (isQuarantined(me)) return Decision::stepAside;
    for (const std::string& path : others) {
        if (!isQuarantined(path)) return Decision::stepAside;
    }
    return Decision::replace;
}

}  // namespace quillmeter
