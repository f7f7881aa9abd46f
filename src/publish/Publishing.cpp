#include "publish/Publishing.h"

#include "platform/SerialQueue.h"

namespace quillmeter {

Publishing::Publishing(SerialQueue& main, SerialQueue& background, Publisher::Context context,
                       Reports reports)
    : main_(main),
      background_(background),
      context_(std::move(context)),
      reports_(std::move(reports)) {
    context_.cancel = &stopping_;
    page_ = Publisher::page(context_);
}

Publishing::~Publishing() {
    alive_.reset();
    stopping_.cancel();
    // Transfers end at their next progress check; nothing that uses the context outlives it.
    background_.sync([] {});
    if (connecting_.joinable()) connecting_.join();
}

std::optional<std::filesystem::file_time_type> Publishing::summaryDate() const {
    std::error_code error;
    auto time =
        std::filesystem::last_write_time(context_.dir / std::string(Publisher::summaryFile), error);
    if (error) return std::nullopt;
    return time;
}

void Publishing::start(std::chrono::steady_clock::duration interval,
                       std::function<void(std::function<void()> done)> afterPass) {
    interval_ = interval;
    afterPass_ = std::move(afterPass);
    std::weak_ptr<bool> alive = alive_;
    background_.post([this, alive] {
        Publisher::adoptExistingGist(context_);
        main_.post([this, alive] {
            if (!alive.lock()) return;
            page_ = Publisher::page(context_);
            reports_.page(page_);
            pass();
        });
    });
}

// One pass of the hourly loop: publish when connected and the summary moved since the last
// successful publish, then the pass's follow-up, then the wait.
void Publishing::pass() {
    std::weak_ptr<bool> alive = alive_;
    auto next = [this, alive] {
        if (!alive.lock()) return;
        auto wait = [this, alive] {
            if (!alive.lock()) return;
            main_.after(interval_, [this, alive] {
                if (alive.lock()) pass();
            });
        };
        if (afterPass_) {
            afterPass_(wait);
        } else {
            wait();
        }
    };
    if (page_ && summaryDate() != publishedSummary_) {
        publish(next);
    } else {
        next();
    }
}

void Publishing::publish(std::function<void()> done) {
    // The date is read before anything is sent: a summary rewritten during the publish has a
    // newer one and is published on the next pass.
    const auto date = summaryDate();
    std::weak_ptr<bool> alive = alive_;
    background_.post([this, alive, date, done = std::move(done)] {
        Result<void> outcome = Publisher::publish(context_);
        main_.post([this, alive, date, done, outcome = std::move(outcome)] {
            if (!alive.lock()) return;
            if (outcome) publishedSummary_ = date;
            reports_.published(outcome);
            if (done) done();
        });
    });
}

void Publishing::connect() {
    if (connecting_.joinable()) return;
    std::weak_ptr<bool> alive = alive_;
    connecting_ = std::jthread([this, alive] {
        // The code is shown on `main` while the sign-in goes on polling: the user can enter
        // it only once it is shown.
        auto show = [this, alive](const std::string& code, const std::string& url) {
            main_.post([this, alive, code, url] {
                if (alive.lock()) reports_.code(code, url);
            });
        };
        Result<void> outcome = Publisher::connect(context_, show);
        main_.post([this, alive, outcome = std::move(outcome)] {
            if (!alive.lock()) return;
            connecting_.join();
            if (!outcome) {
                reports_.signInFailed(outcome.error());
                return;
            }
            page_ = Publisher::page(context_);
            reports_.page(page_);
            publish();
        });
    });
}

}  // namespace quillmeter
