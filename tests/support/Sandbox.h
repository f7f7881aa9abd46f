#pragma once

#include <string>
#include <vector>

namespace quillmeter::test {

// Moves the whole test process into a private network, mount and process namespace, where the
// loopback interface is up and a private hosts file maps the given host names to 127.0.0.1.
// Servers the test starts on port 443 then stand in for the production hosts, for this
// process and every program it starts, while the machine's own network, ports and /etc/hosts
// stay untouched. Its /proc shows only the test and the programs it starts, so a copy of the
// program the user runs, or another test run's, is not theirs to see or to defer to.
//
// The process namespace takes a fork: the process that called `enter` waits outside and ends
// with the test's exit status, and the test goes on in a child inside (its process number is
// no longer unique on the machine: temporary names must not be made from it).
//
// As root the namespaces are made directly; otherwise inside a user namespace, when the
// system allows one. Must be called while the process has a single thread (before any
// server or queue starts), once.
class Sandbox {
  public:
    // True when the process is now inside the sandbox; otherwise `reason` says why not.
    static bool enter(const std::vector<std::string>& hosts, std::string* reason);

    // Inside the sandbox: makes `pem` the system's whole certificate store for this process
    // and every program it starts, by mounting it over the certificate bundle that TLS
    // clients read by default. The machine's own store is untouched.
    static bool trustOnly(const std::string& pem, std::string* reason);

    // For test programs whose tests all need the sandbox: enters it (with every production
    // host: the Claude API, the ChatGPT backend, GitHub and the publishing server) before the
    // first test starts a thread. Call from a namespace-scope
    // initialiser. Tests then skip themselves with `problem()` when it could not be entered.
    static bool registerForAllTests();
    // Empty inside the sandbox; otherwise why it could not be entered.
    static const std::string& problem();
};

}  // namespace quillmeter::test
