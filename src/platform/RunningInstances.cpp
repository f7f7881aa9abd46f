#include "platform/RunningInstances.h"
#include <signal.h>
namespace quillmeter {
std::vector<RunningInstance> RunningInstances::others(std::string_view, pid_t, const std::filesystem::path&) { return {}; }
bool RunningInstances::terminate(pid_t pid) { return ::kill(pid, SIGTERM) == 0; }
}
