#include "platform/LoginItem.h"
namespace quillmeter {
Result<void> LoginItem::enable() { return {}; }
Result<void> LoginItem::disable() { return {}; }
bool LoginItem::enabled() const { return false; }
std::string LoginItem::entry(const std::filesystem::path&) { return {}; }
std::optional<std::filesystem::path> LoginItem::executableOf(std::string_view) { return std::nullopt; }
}
