#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "platform/Result.h"

namespace quillmeter {

// The one-line publishing state the user sees, in the tray menu and after `quillmeter
// publish`.
class PublishedText {
  public:
    static constexpr std::string_view notYet = "not published yet";
    static constexpr std::string_view offline = "offline, will publish when back";

    // After a publish that ended at `now`: "published " and the time of day, the offline
    // line for a failure of the network itself, otherwise "publish failed: " and the error.
    static std::string after(const Result<void>& outcome, std::time_t now);

    // While a sign-in waits for the user: "enter <code> at GitHub (copied)".
    static std::string entering(std::string_view code);

    // The question asked before a sign-in: its title ("Publish your usage to <host>?"), its
    // two paragraphs, and its choices, the first going on.
    static std::string connectTitle(std::string_view publishHost);
    static std::string_view connectBody();
    static constexpr std::string_view connectContinue = "Continue";
    static constexpr std::string_view connectCancel = "Cancel";

    // Hours and minutes of `now` in the local time zone, in the short form of the locale's
    // time (LC_TIME): "14:05", or "2:05 PM" where the locale counts twelve hours.
    static std::string timeOfDay(std::time_t now);

    // A locale's time format (as nl_langinfo gives it) without its seconds: "%H:%M:%S" gives
    // "%H:%M", "%I:%M:%S %p" gives "%I:%M %p". Pure.
    static std::string withoutSeconds(std::string_view format, std::string_view twelveHourFormat);
};

}  // namespace quillmeter
