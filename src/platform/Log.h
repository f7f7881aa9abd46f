#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quillmeter {

// The system log: one line per event, made of the area prefix ("quillmeter upstream: ", ...)
// and the error's description. No levels. Lines go to syslog under the identity
// "quillmeter" and, when standard error is a terminal, to standard error as well.
// Safe to call from any thread.
class Log {
  public:
    static void line(std::string_view text);

    // Replaces the destination of every line for the lifetime of the object; tests use it to
    // see what was logged. Only one capture may be active at a time.
    class Capture {
      public:
        explicit Capture(std::function<void(std::string_view)> sink);
        ~Capture();
        Capture(const Capture&) = delete;
        Capture& operator=(const Capture&) = delete;
    };
};

}  // namespace quillmeter
