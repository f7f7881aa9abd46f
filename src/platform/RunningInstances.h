#pragma once
#include <sys/types.h>
#include <filesystem>
#include <string_view>
#include <vector>
namespace quillmeter {
struct RunningInstance { pid_t pid; std::filesystem::path bundle; };
class RunningInstances {
  public:
    static std::vector<RunningInstance> others(std::string_view bundleId, pid_t self,
                                               const std::filesystem::path& proc = "/proc");
    static bool terminate(pid_t pid);
};
}
