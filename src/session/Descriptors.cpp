#include "session/Descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <limits>

namespace quillmeter {
namespace {

int reserved = -1;

}  // namespace

void Descriptors::prepare() {
    rlimit limits{};
    if (::getrlimit(RLIMIT_NOFILE, &limits) == 0 && limits.rlim_cur < limits.rlim_max) {
        limits.rlim_cur = limits.rlim_max;
        // Without the limit raised the program still runs, with the lower limit.
        (void)::setrlimit(RLIMIT_NOFILE, &limits);
    }
    if (reserved < 0) reserved = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

std::uint64_t Descriptors::limit() {
    rlimit limits{};
    if (::getrlimit(RLIMIT_NOFILE, &limits) != 0 || limits.rlim_cur == RLIM_INFINITY) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return limits.rlim_cur;
}

void Descriptors::releaseReserve() {
    if (reserved < 0) return;
    ::close(reserved);
    reserved = -1;
}

}  // namespace quillmeter
