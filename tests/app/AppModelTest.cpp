// The application model's boot, switches and failures, in-process with real components in a
// temporary HOME. The relay binds the real port, so these tests run in the private network
// namespace of the sandbox.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/AppModel.h"
#include "platform/AttestationService.h"
#include "platform/KeyStore.h"
#include "platform/Listener.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "platform/SoftwareAttestation.h"
#include "relay/Relay.h"
#include "setup/ConsentPrompt.h"
#include "support/Sandbox.h"
#include "support/TempDir.h"
#include "support/TestCA.h"
#include "support/TestUpstream.h"

namespace quillmeter {
namespace {

[[maybe_unused]] const bool kSandboxed = test::Sandbox::registerForAllTests();

class NoAttestation : public AttestationService {
  public:
    bool isSupported() override { return false; }
    Result<std::string> generateKey() override { return fail("unsupported"); }
    Result<std::string> attestKey(std::string_view, std::string_view) override {
        return fail("unsupported");
    }
    Result<std::string> generateAssertion(std::string_view, std::string_view) override {
        return fail("unsupported");
    }
    Result<bool> raiseCounter(std::string_view, std::uint32_t) override {
        return fail("unsupported");
    }
};

class Answer : public ConsentPrompt {
  public:
    explicit Answer(bool yes) : yes_(yes) {}
    bool canAsk() const override { return true; }
    bool ask(std::string_view, std::string_view) override {
        ++asked;
        return yes_;
    }
    int asked = 0;

  private:
    bool yes_;
};

const std::string kClaudeOriginal = "{\n    \"model\": \"opus\"\n}\n";

class AppModelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::Sandbox::problem().empty()) GTEST_SKIP() << test::Sandbox::problem();
        dirs_ = Directories::underHome(home_.path());
        home_.write(".claude/settings.json", kClaudeOriginal);
        ca_.writeAnchors(home_.path());
        services_.settings = Settings::compiled(home_.path());
        services_.directories = dirs_;
        services_.bundle = Bundle(home_ / "bundle");
        services_.attestation = std::make_shared<SoftwareAttestation>(
            KeyStore(dirs_.keyStore), services_.settings.appIdentifier());
        services_.watchdogThreshold = 1;
    }

    void TearDown() override {
        if (model_)
            main_.sync([&] {
                model_->willTerminate();
                model_.reset();
            });
    }

    void defaults(const std::string& json) {
        home_.write(".config/quillmeter/defaults.json", json);
    }
    nlohmann::json stored() {
        return nlohmann::json::parse(home_.read(".config/quillmeter/defaults.json"));
    }

    // Boots a model and waits until the boot has settled one way or the other.
    void boot() {
        main_.sync([&] {
            model_ = std::make_unique<AppModel>(AppModel::Queues{main_, relayQueue_, signerQueue_},
                                                services_);
            model_->boot();
        });
        for (int i = 0; i < 500; ++i) {
            bool settled = false;
            main_.sync([&] {
                settled = model_->ready() || model_->status().rfind("not running", 0) == 0;
            });
            if (settled) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Let the steps after the relay (consent, switches) run.
        main_.sync([] {});
    }

    template <typename F>
    auto onMain(F f) {
        decltype(f()) result;
        main_.sync([&] { result = f(); });
        return result;
    }

    test::TempDir home_;
    test::TestCA ca_;
    Directories dirs_;
    AppModel::Services services_;
    SerialQueue main_{"main"};
    SerialQueue relayQueue_{"quillmeter.relay"};
    SerialQueue signerQueue_{"quillmeter.signer"};
    std::unique_ptr<AppModel> model_;
};

TEST_F(AppModelTest, BootsAndAppliesTheStoredSwitches) {
    defaults(R"({"setupAsked":true,"countClaude":true})");
    boot();
    EXPECT_TRUE(onMain([&] { return model_->ready(); }));
    EXPECT_EQ(onMain([&] { return model_->status(); }), "relay on 127.0.0.1:7777");
    EXPECT_TRUE(onMain([&] { return model_->claudeOn(); }));
    EXPECT_NE(home_.read(".claude/settings.json").find("HTTPS_PROXY"), std::string::npos);
    main_.sync([&] { model_->willTerminate(); });
    EXPECT_EQ(home_.read(".claude/settings.json"), kClaudeOriginal);
}

TEST_F(AppModelTest, FirstRunConsent) {
    struct Case {
        bool agree;
        bool codexSignedIn;
        const char* expected;  // the defaults file afterwards
        bool claudeOn;
    } cases[] = {
        {false, false, R"({"setupAsked":true})", false},
        {true, false, R"({"countClaude":true,"countCodex":false,"setupAsked":true})", true},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(home_ / ".config");
        std::filesystem::remove_all(home_ / ".local");
        Answer answer(c.agree);
        services_.consent = &answer;
        boot();
        EXPECT_EQ(answer.asked, 1);
        auto now = stored();
        now.erase("claudeCreated");
        EXPECT_EQ(now, nlohmann::json::parse(c.expected)) << c.agree;
        EXPECT_EQ(onMain([&] { return model_->claudeOn(); }), c.claudeOn);
        main_.sync([&] {
            model_->willTerminate();
            model_.reset();
        });
    }
    // Asked once: a later start does not ask again.
    Answer again(true);
    services_.consent = &again;
    boot();
    EXPECT_EQ(again.asked, 0);
    main_.sync([&] {
        model_->willTerminate();
        model_.reset();
    });

    // Where nothing can ask (no terminal), nothing is recorded as asked.
    std::filesystem::remove_all(home_ / ".config");
    services_.consent = nullptr;
    boot();
    EXPECT_FALSE(std::filesystem::exists(home_ / ".config/quillmeter/defaults.json"));
}

TEST_F(AppModelTest, CodexIsSwitchedOnlyWhenItSignsInWithChatGPT) {
    defaults(R"({"setupAsked":true,"countCodex":true})");
    home_.write(".codex/config.toml", "model = \"o3\"\n");
    boot();
    EXPECT_FALSE(onMain([&] { return model_->codexOn(); }));
    EXPECT_EQ(home_.read(".codex/config.toml"), "model = \"o3\"\n");
    // The stored wish is kept for when Codex signs in with ChatGPT again.
    EXPECT_EQ(stored()["countCodex"], true);
}

// A failed switch shows in its toggle; the status line tells only Claude Code's failures.
TEST_F(AppModelTest, AFailedSwitchShowsInItsToggle) {
    struct Case {
        const char* unreadable;  // the agent file that is a directory
        const char* status;
        bool claudeOn;
        bool codexOn;
    } cases[] = {
        {".codex/config.toml", "relay on 127.0.0.1:7777", true, false},
        // Codex, switched on after Claude Code, succeeds without hiding Claude Code's failure.
        {".claude/settings.json",
         "Claude Code isn't counted: couldn't read ~/.claude/settings.json", false, true},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(home_ / ".claude");
        std::filesystem::remove_all(home_ / ".codex");
        home_.write(".codex/auth.json", R"({"auth_mode": "chatgpt"})");
        std::filesystem::create_directories(home_ / c.unreadable);
        defaults(R"({"setupAsked":true,"countClaude":true,"countCodex":true})");
        boot();
        EXPECT_EQ(onMain([&] { return model_->status(); }), c.status);
        EXPECT_EQ(onMain([&] { return model_->claudeOn(); }), c.claudeOn) << c.unreadable;
        EXPECT_EQ(onMain([&] { return model_->codexOn(); }), c.codexOn) << c.unreadable;
        main_.sync([&] {
            model_->willTerminate();
            model_.reset();
        });
    }
}

TEST_F(AppModelTest, WithoutACertificateTheRelayRunsButClaudeIsRefused) {
    defaults(R"({"setupAsked":true,"countClaude":true})");
    // The key store cannot be made: a file stands where its directory belongs.
    services_.attestation = std::make_shared<SoftwareAttestation>(
        KeyStore(home_ / "attest-keys"), services_.settings.appIdentifier());
    home_.write(".local/share/quillmeter-keys", "not a directory");
    boot();
    EXPECT_TRUE(onMain([&] { return model_->ready(); }));
    EXPECT_FALSE(onMain([&] { return model_->claudeOn(); }));
    EXPECT_EQ(onMain([&] {
                  return model_->status();
              }).rfind("Claude Code isn't counted: no certificate (", 0),
              0u);
    EXPECT_EQ(home_.read(".claude/settings.json"), kClaudeOriginal);
    EXPECT_EQ(stored()["countClaude"], true);
}

TEST_F(AppModelTest, FailedBootRestoresTheAgentsAndKeepsCounting) {
    // An earlier run left Claude Code pointing here; the relay's port is taken.
    home_.write(".claude/settings.json",
                "{\n    \"model\": \"opus\",\n    \"env\": {\n        \"HTTPS_PROXY\": "
                "\"http://127.0.0.1:7777\"\n    }\n}\n");
    defaults(R"({"setupAsked":true,"claudeCreated":["env"]})");
    SerialQueue other("other");
    std::shared_ptr<Listener> squatter;
    other.sync([&] { squatter = *Listener::create(other, "127.0.0.1", Relay::port); });
    boot();
    EXPECT_FALSE(onMain([&] { return model_->ready(); }));
    EXPECT_EQ(onMain([&] { return model_->status(); }).rfind("not running: ", 0), 0u);
    EXPECT_EQ(home_.read(".claude/settings.json"), kClaudeOriginal);
    other.sync([&] { squatter.reset(); });
}

TEST_F(AppModelTest, WithoutDeviceAttestationNothingRuns) {
    services_.attestation = std::make_shared<NoAttestation>();
    boot();
    EXPECT_FALSE(onMain([&] { return model_->ready(); }));
    EXPECT_EQ(onMain([&] { return model_->status(); }),
              "not running: device attestation isn't available");
    EXPECT_EQ(onMain([&] { return model_->relay(); }), nullptr);
}

TEST_F(AppModelTest, UpdateAttemptsReportThroughTheNoteAndTheLog) {
    std::mutex mutex;
    std::vector<std::string> logged;
    Log::Capture capture([&](std::string_view line) {
        std::lock_guard lock(mutex);
        logged.emplace_back(line);
    });
    test::TestUpstream server(ca_, {"quillmeter.invalid"});
    server.respond(test::TestUpstream::Response::json(
        R"({"build":99,"url":"https://quillmeter.invalid/_app/q.zip","sha256":")" +
        std::string(64, 'a') + "\"}"));
    home_.write("roots.pem", ca_.certificatePEM());
    services_.settings.publishHost = "quillmeter.invalid";
    // Offline first: the server's name leads to a closed port.
    services_.web.trustedRoots = home_ / "roots.pem";
    services_.web.connectTo = {"quillmeter.invalid:443:127.0.0.1:1"};
    auto attempt = [&] {
        std::promise<void> ended;
        main_.sync([&] { model_->update([&] { ended.set_value(); }); });
        ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    };
    main_.sync([&] {
        model_ = std::make_unique<AppModel>(AppModel::Queues{main_, relayQueue_, signerQueue_},
                                            services_);
    });
    attempt();
    EXPECT_EQ(onMain([&] { return model_->updateNote(); }), std::nullopt);
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].rfind("quillmeter update: ", 0), 0u) << logged[0];
    }

    // Online, with a download that does not match its checksum.
    main_.sync([&] { model_.reset(); });
    services_.web.connectTo = {"quillmeter.invalid:443:127.0.0.1:" + std::to_string(server.port())};
    main_.sync([&] {
        model_ = std::make_unique<AppModel>(AppModel::Queues{main_, relayQueue_, signerQueue_},
                                            services_);
    });
    attempt();
    EXPECT_EQ(onMain([&] { return model_->updateNote(); }),
              "update didn't install, will try again in an hour");
    std::lock_guard lock(mutex);
    EXPECT_EQ(logged.back(), "quillmeter update: update download doesn't match its checksum");
}

}  // namespace
}  // namespace quillmeter
