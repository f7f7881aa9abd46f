#pragma once

#include <cstdint>

namespace quillmeter {

// The process's file descriptors: how many it may hold open, and one kept in reserve.
//
// Every connection costs descriptors, and a local program can open connections faster than
// they close. The soft limit is therefore raised to the hard limit at start, and one
// descriptor is set aside then, so that the orderly quit can still open the agents' files to
// restore them even when every other descriptor is taken: it releases the reserve just
// before. Process-wide; call from one thread at a time.
class Descriptors {
  public:
    // Raises the soft limit on open files (RLIMIT_NOFILE) to the hard limit and sets one
    // descriptor aside (/dev/null, read-only). Harmless to call again.
    static void prepare();

    // The soft limit on open files now in force.
    static std::uint64_t limit();

    // Closes the descriptor set aside by `prepare`, so that the next file opened gets it.
    // Nothing when there is none.
    static void releaseReserve();
};

}  // namespace quillmeter
