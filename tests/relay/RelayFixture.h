// What the relay's tests share: a relay on its own queue in front of a test upstream that
// stands for both production hosts, with the proxy's identity, collecting the record bytes
// it hands over for signing.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "attest/KeyStore.h"
#include "net/Anchors.h"
#include "platform/SerialQueue.h"
#include "platform/Settings.h"
#include "proxy/ProxyIdentity.h"
#include "relay/Relay.h"
#include "support/TempDir.h"
#include "support/TestCA.h"
#include "support/TestUpstream.h"
#include "usage/Record.h"

namespace quillmeter::test {

class RelayFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        settings_ = upstream_.settings(dir_.path());
        auto identity = ProxyIdentity::load(KeyStore(dir_ / "keys"), dir_ / "data");
        ASSERT_TRUE(identity.ok()) << identity.error().description;
        identity_.emplace(std::move(*identity));
    }

    // A started relay on an ephemeral port; without the proxy when `withProxy` is false.
    std::shared_ptr<Relay> start(bool withProxy = true,
                                 std::optional<std::size_t> maximumConnections = {}) {
        auto anchors = Anchors::load(settings_.resources);
        EXPECT_TRUE(anchors.ok());
        auto relay = Relay::create(
            queue_,
            [this](std::string bytes, std::function<void(Result<void>)> done) {
                {
                    std::lock_guard lock(mutex_);
                    records_.push_back(std::move(bytes));
                }
                done({});
            },
            withProxy ? &*identity_ : nullptr, settings_, *anchors, 0, maximumConnections);
        EXPECT_TRUE(relay.ok()) << relay.error().description;
        (*relay)->start();
        return *relay;
    }

    // The records handed over so far, in order.
    std::vector<Record> records() {
        std::lock_guard lock(mutex_);
        std::vector<Record> out;
        for (const auto& bytes : records_) out.push_back(*Record::decode(bytes));
        return out;
    }

    // Waits until the relay owns no connection and no transfer and nothing is owed.
    static bool settles(Relay& relay,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(4000)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (relay.idle() && relay.transfers() == 0 && relay.openConnections() == 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    SerialQueue queue_{"quillmeter.relay"};
    TestCA ca_;
    TempDir dir_;
    TestUpstream upstream_{ca_};
    Settings settings_;
    std::optional<ProxyIdentity> identity_;

  private:
    std::mutex mutex_;
    std::vector<std::string> records_;
};

}  // namespace quillmeter::test
