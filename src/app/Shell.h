#pragma once

#include <functional>
#include <memory>

namespace quillmeter {

class AppModel;
class ConsentPrompt;
class Presenter;
class SerialQueue;

// The user interface the application runs under: the desktop shell, or the terminal when
// there is no desktop. The model knows it only through its presenter and consent prompt.
class Shell {
  public:
    virtual ~Shell() = default;

    // Whether the interface keeps the program's main thread for its own event loop; the
    // model's main executor then gets a thread of its own.
    virtual bool ownsMainThread() const = 0;

    virtual Presenter& presenter() = 0;
    virtual ConsentPrompt& consent() = 0;

    // Connects the views to the model before it boots. `main` is the model's executor: the
    // views read the model there and carry the user's actions there.
    virtual void attach(AppModel& model, SerialQueue& main) = 0;

    // Runs the interface on the calling thread until `quit`; the program's exit status.
    virtual int run() = 0;
    // Makes `run` return soon. Safe from any thread.
    virtual void quit() = 0;
    // The program is quitting: a question the interface is asking is answered with its
    // second choice at once, and so is every later one, so that no answer holds up the quit.
    // Safe from any thread.
    virtual void cancelQuestions() = 0;
};

// Makes the desktop shell when a desktop session is there and wanted; none otherwise.
using DesktopFactory = std::function<std::unique_ptr<Shell>(int argc, char** argv)>;

}  // namespace quillmeter
