#pragma once

#include <string>
#include <vector>

namespace quillmeter::test {

// Moves the whole test process into a private network and mount namespace, where the
// loopback interface is up and a private hosts file maps the given host names to 127.0.0.1.
// Servers the test starts on port 443 then stand in for the production hosts, for this
// process and every program it starts, while the machine's own network, ports and /etc/hosts
// stay untouched.
//
// As root the namespaces are made directly; otherwise inside a user namespace, when the
// system allows one. Must be called while the process has a single thread (before any
// server or queue starts), once.
class Sandbox {
public:
    // True when the process is now inside the sandbox; otherwise `reason` says why not.
    static bool enter(const std::vector<std::string>& hosts, std::string* reason);
};

}  // namespace quillmeter::test
