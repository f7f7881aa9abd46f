#include "platform/Bundle.h"

#include <system_error>

#include "platform/Files.h"
#include "platform/JSON.h"

namespace quillmeter {

namespace {

// Info.json is a few lines; one far larger is not a bundle's.
constexpr std::uintmax_t largestInfo = 64 * 1024;

}  // namespace

Bundle Bundle::ofExecutable(const std::filesystem::path& executable) {
    return Bundle(executable.parent_path().parent_path());
}

Bundle Bundle::current() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Bundle(std::filesystem::current_path(ec));
    return ofExecutable(exe);
}

std::optional<std::string> Bundle::info(std::string_view key) const {
    const std::filesystem::path path = resources() / "Info.json";
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) > largestInfo || ec) return std::nullopt;
    const auto text = Files::read(path);
    if (!text) return std::nullopt;
    const auto json = JSON::parse(*text);
    if (!json) return std::nullopt;
    const std::string* value = JSON::string(*json, key);
    if (value == nullptr) return std::nullopt;
    return *value;
}

}  // namespace quillmeter
