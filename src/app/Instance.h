#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillmeter {

// Which of several running copies of Quillmeter runs. Pure functions.
//
// A copy is quarantined when it runs from a place it is not meant to stay: a translocated
// copy ("/AppTranslocation/" in its path) or one run straight from the program's mounted disk
// image ("/Volumes/Quillmeter/", or "/Volumes/Quillmeter <n>/" for a second mount).
class Instance {
  public:
    enum class Decision {
        run,        // no other instance: this process runs
        stepAside,  // another instance is authoritative: ask it to show its status, then end
        replace,    // every other instance is quarantined: end them, then run
    };

    static bool isQuarantined(std::string_view path);

    // `me` is this process's bundle path, `others` those of the other running instances (an
    // empty text for one whose bundle is unknown; that one counts as authoritative).
    static Decision decide(std::string_view me, const std::vector<std::string>& others);
};

}  // namespace quillmeter
