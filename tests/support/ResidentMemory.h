#pragma once

#include <unistd.h>

#include <cstdio>

namespace quillmeter::test {

// This process's resident memory in KiB, or 0 when /proc cannot tell.
inline long residentKB() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace quillmeter::test
