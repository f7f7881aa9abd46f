#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include "platform/Result.h"
namespace quillmeter {
class SerialQueue;
class StatusChannel {
  public:
    static std::filesystem::path path(const std::filesystem::path& runtimeDir, std::string_view bundleId);
    static Result<std::unique_ptr<StatusChannel>> listen(SerialQueue& queue, std::filesystem::path path,
                                                         std::function<std::string(std::string_view request)> handler);
    static std::optional<std::string> ask(const std::filesystem::path& path, std::string_view request,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(3));
    ~StatusChannel();
};
}
