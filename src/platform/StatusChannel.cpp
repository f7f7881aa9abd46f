#include "platform/StatusChannel.h"
namespace quillmeter {
std::filesystem::path StatusChannel::path(const std::filesystem::path& d, std::string_view b) { return d / (std::string(b) + ".showStatus"); }
Result<std::unique_ptr<StatusChannel>> StatusChannel::listen(SerialQueue&, std::filesystem::path, std::function<std::string(std::string_view)>) { return std::make_unique<StatusChannel>(); }
std::optional<std::string> StatusChannel::ask(const std::filesystem::path&, std::string_view, std::chrono::milliseconds) { return std::nullopt; }
StatusChannel::~StatusChannel() = default;
}
