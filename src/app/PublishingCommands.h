#pragma once

#include <functional>
#include <optional>
#include <string>

#include "publish/Publisher.h"
#include "session/TerminalPrompt.h"

namespace quillmeter {

// The publishing commands for terminals, so that machines without a desktop (where agents
// often run) can sign in and publish. They only read and atomically replace the publisher's
// small files, so they work while Quillmeter runs. Each returns the exit status: 0 on
// success, 1 with the failure's text on standard error otherwise.
class PublishingCommands {
  public:
    // `quillmeter publish`: publishes the summary now and prints the published line (and the
    // public page).
    static int publish(const Publisher::Context& context, const TerminalPrompt& terminal);

    // `quillmeter connect`: asks the connection question, shows the code to enter at GitHub
    // (opening the page where a desktop is present), waits for the sign-in, runs `vouch`
    // when given (and prints the line it returns, if any), then publishes once.
    static int connect(const Publisher::Context& context, const TerminalPrompt& terminal,
                       bool openInBrowser,
                       const std::function<std::optional<std::string>()>& vouch = {});

    // Runs `command` ("publish" or "connect") with the user's directories and the compiled
    // settings.
    static int run(std::string_view command);
};

}  // namespace quillmeter
