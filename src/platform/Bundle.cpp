#include "platform/Bundle.h"

#include <system_error>

namespace quillmeter {

Bundle Bundle::ofExecutable(const std::filesystem::path& executable) {
    return Bundle(executable.parent_path().parent_path());
}

Bundle Bundle::current() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Bundle(std::filesystem::current_path(ec));
    return ofExecutable(exe);
}

}  // namespace quillmeter
