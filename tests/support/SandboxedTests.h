#pragma once

#include "support/Sandbox.h"

namespace quillmeter::test {

// Including this header has every test of the program run in the sandbox: the registration
// runs once, before main, however many of the program's sources include it.
[[maybe_unused]] inline const bool kSandboxed = Sandbox::registerForAllTests();

}  // namespace quillmeter::test
