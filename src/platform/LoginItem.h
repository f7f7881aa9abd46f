#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include "platform/Result.h"
namespace quillmeter {
class LoginItem {
  public:
    LoginItem(std::filesystem::path autostartDir, std::filesystem::path executable) : dir_(std::move(autostartDir)), exe_(std::move(executable)) {}
    Result<void> enable();
    Result<void> disable();
    bool enabled() const;
    static std::string entry(const std::filesystem::path& executable);
    static std::optional<std::filesystem::path> executableOf(std::string_view exec);
  private:
    std::filesystem::path dir_, exe_;
};
}
