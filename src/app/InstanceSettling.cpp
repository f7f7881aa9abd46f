#include "app/InstanceSettling.h"

#include <chrono>
#include <string>

#include "app/Instance.h"
#include "platform/SerialQueue.h"

namespace quillmeter {

InstanceSettling::InstanceSettling(SerialQueue& main, std::filesystem::path me, Host host)
    : main_(main), me_(std::move(me)), host_(std::move(host)) {}

InstanceSettling::~InstanceSettling() {
    alive_.reset();
}

void InstanceSettling::waitForOthers(int seconds, std::function<void()> done, int pass) {
    if (pass >= 2 * seconds || host_.others().empty()) {
        done();
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    main_.after(std::chrono::milliseconds(500), [this, alive, seconds, done, pass] {
        if (alive.lock()) waitForOthers(seconds, done, pass + 1);
    });
}

void InstanceSettling::settle(std::function<void(Outcome)> done) {
    const std::string me = me_.string();
    bool sameBundle = false;
    for (const auto& other : host_.others()) sameBundle = sameBundle || other.bundle.string() == me;
    // A copy of this very bundle may be a relaunch after an update, still quitting: it gets
    // longer to go.
    waitForOthers(sameBundle ? 10 : 2, [this, me, done] {
        const auto running = host_.others();
        std::vector<std::string> paths;
        for (const auto& other : running) paths.push_back(other.bundle.string());
        switch (Instance::decide(me, paths)) {
            case Instance::Decision::run:
                done(Outcome::run);
                return;
            case Instance::Decision::stepAside:
                host_.showOther();
                main_.after(std::chrono::milliseconds(300),
                            [alive = std::weak_ptr<bool>(alive_), done] {
                                if (alive.lock()) done(Outcome::stepAside);
                            });
                return;
            case Instance::Decision::replace:
                for (const auto& other : running) host_.terminate(other.pid);
                waitForOthers(10, [this, done] {
                    done(host_.others().empty() ? Outcome::runAfterEnding : Outcome::stepAside);
                });
                return;
        }
    });
}

}  // namespace quillmeter
