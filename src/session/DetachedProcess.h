#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/Result.h"

namespace quillmeter {

// Starting a helper process that outlives whatever happens to the program: the watchdog's
// shell, the relaunch after an update. The child runs in a session of its own (a hang-up or
// interrupt meant for the program's terminal or process group does not reach it), with
// standard streams on /dev/null, default signal handling and mask, and no other inherited
// descriptor (in particular not the relay's listening socket, which would keep the port
// taken from a relaunched program).
class DetachedProcess {
  public:
    // Starts `program` (a path) with `arguments` (argv[1] on); the child's process id. The
    // caller may reap it, or leave it to be adopted when the program ends.
    static Result<pid_t> start(const std::string& program,
                               const std::vector<std::string>& arguments);
};

}  // namespace quillmeter
