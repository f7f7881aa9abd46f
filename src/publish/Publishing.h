#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/Cancellation.h"
#include "platform/Result.h"
#include "publish/Publisher.h"

namespace quillmeter {

class SerialQueue;

// The application's publishing: the hourly pass, a publish the user asks for, and the GitHub
// sign-in. It owns the sign-in's thread and what cancels its transfers, and reports every
// outcome through its callbacks.
//
// Executor: made, called and destroyed on `main` (the application's executor), where every
// report runs. Publishing's transfers run on `background`, which it borrows; the sign-in
// waits minutes for the user, so it has a thread of its own rather than holding up the hourly
// pass there. The destructor cancels both and waits for them.
class Publishing {
  public:
    // Each runs on `main`.
    struct Reports {
        // The public page: none until GitHub is connected.
        std::function<void(const std::optional<std::string>& page)> page;
        // How a publish went.
        std::function<void(const Result<void>& outcome)> published;
        // The sign-in's code to enter at `url`.
        std::function<void(const std::string& code, const std::string& url)> code;
        // A sign-in that did not connect the device, with what the user is shown.
        std::function<void(const Error& error)> signInFailed;
    };

    // `context.cancel` is set here.
    Publishing(SerialQueue& main, SerialQueue& background, Publisher::Context context,
               Reports reports);
    ~Publishing();
    Publishing(const Publishing&) = delete;
    Publishing& operator=(const Publishing&) = delete;

    // Starts the hourly loop: adopts a gist made before this device stored its login, reports
    // the page, then runs a pass every `interval`. A pass publishes when connected and the
    // summary changed since the last successful publish (a failed one is tried again), then
    // runs `afterPass` and waits for its completion before the interval starts.
    void start(std::chrono::steady_clock::duration interval,
               std::function<void(std::function<void()> done)> afterPass);

    // Publishes the summary now; `done` runs after the report.
    void publish(std::function<void()> done = {});

    // Signs in to GitHub, reports the code to enter, then the page, and publishes. Ignored
    // while a sign-in runs.
    void connect();
    bool connecting() const { return connecting_.joinable(); }

    // The page as last reported.
    const std::optional<std::string>& page() const { return page_; }

  private:
    void pass();
    std::optional<std::filesystem::file_time_type> summaryDate() const;

    SerialQueue& main_;
    SerialQueue& background_;
    Publisher::Context context_;
    Reports reports_;
    std::chrono::steady_clock::duration interval_{};
    std::function<void(std::function<void()>)> afterPass_;
    std::optional<std::string> page_;
    // The summary's date when it was last published.
    std::optional<std::filesystem::file_time_type> publishedSummary_;
    Cancellation stopping_;
    std::jthread connecting_;
    // Dropped by the destructor, so that work still queued on `main` finds publishing gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quillmeter
