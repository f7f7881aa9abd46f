#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quillmeter {

// What the application model shows and asks through the program's user interface: the
// desktop shell's window and dialogs, or the terminal when there is no desktop. Called on the
// main executor only; nothing here waits for the user.
class Presenter {
  public:
    virtual ~Presenter() = default;

    // Brings up the status window (on a terminal: prints what it would show).
    virtual void showStatus() = 0;

    // The question before a GitHub sign-in, with "Continue" first and "Cancel" second. Returns
    // at once; `answered` runs once, on any thread: true only for "Continue".
    virtual void askToConnect(std::string_view title, std::string_view body,
                              std::function<void(bool)> answered) = 0;

    // Puts `text` on the clipboard in place of what was there, where there is a clipboard.
    virtual void copy(const std::string& text) = 0;

    // Opens a web address in the default browser, or a folder in the file manager, where a
    // desktop is there to show it.
    virtual void open(const std::string& target) = 0;
};

}  // namespace quillmeter
