// The application model's boot, switches and failures, in-process with real components in a
// temporary HOME. The relay binds the real port, so these tests run in the private network
// namespace of the sandbox.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/AppModel.h"
#include "app/Presenter.h"
#include "attest/AttestationKeyCertificate.h"
#include "attest/AttestationService.h"
#include "attest/KeyStore.h"
#include "attest/SoftwareAttestation.h"
#include "attest/TPMAttestationFormat.h"
#include "attest/TPMCredential.h"
#include "attest/TPMPublicArea.h"
#include "attest/tpm/TPMAttestation.h"
#include "http/WebClient.h"
#include "net/Listener.h"
#include "platform/Crypto.h"
#include "platform/JSON.h"
#include "platform/Log.h"
#include "platform/OpenSSLPointers.h"
#include "platform/SerialQueue.h"
#include "relay/Relay.h"
#include "session/StatusChannel.h"
#include "setup/ConsentPrompt.h"
#include "support/Now.h"
#include "support/ParsedJSON.h"
#include "support/Program.h"
#include "support/Sandbox.h"
#include "support/SandboxedTests.h"
#include "support/SoftwareTPM.h"
#include "support/TempDir.h"
#include "support/TestCA.h"
#include "support/TestClient.h"
#include "support/TestUpstream.h"
#include "update/UpdateFixtures.h"
#include "usage/Record.h"

namespace quillmeter {
namespace {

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
    void ask(std::string_view, std::string_view, std::function<void(bool)> answered) override {
        ++asked;
        answered(yes_);
    }
    int asked = 0;

  private:
    bool yes_;
};

// A question on screen that the test answers when it likes, from its own thread.
class OpenQuestion : public ConsentPrompt {
  public:
    bool canAsk() const override { return true; }
    void ask(std::string_view, std::string_view, std::function<void(bool)> answered) override {
        std::lock_guard lock(mutex_);
        answered_ = std::move(answered);
    }
    bool open() {
        std::lock_guard lock(mutex_);
        return answered_ != nullptr;
    }
    void answer(bool yes) {
        std::lock_guard lock(mutex_);
        answered_(yes);
    }

  private:
    std::mutex mutex_;
    std::function<void(bool)> answered_;
};

// The user interface, answering as told and remembering what it was asked to show.
class RecordingPresenter : public Presenter {
  public:
    void showStatus() override { ++shown; }
    void askToConnect(std::string_view, std::string_view,
                      std::function<void(bool)> answered) override {
        ++asked;
        answered(agree);
    }
    void copy(const std::string& text) override { clipboard = text; }
    void open(const std::string& target) override { opened.push_back(target); }

    bool agree = true;
    int shown = 0;
    int asked = 0;
    std::string clipboard;
    std::vector<std::string> opened;
};

const std::string kClaudeOriginal = "{\n    \"model\": \"opus\"\n}\n";

class AppModelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::Sandbox::problem().empty()) GTEST_SKIP() << test::Sandbox::problem();
        dirs_ = Directories::underHome(home_.path());
        // A runtime folder of the test's own: the status channel of a model in another test,
        // or of another Quillmeter, is never this one's.
        dirs_.runtime = home_ / "runtime";
        home_.write(".claude/settings.json", kClaudeOriginal);
        ca_.writeAnchors(home_.path());
        services_.settings = Settings::compiled(home_.path());
        services_.directories = dirs_;
        services_.bundle = Bundle(home_ / "bundle");
        services_.attestation = std::make_shared<SoftwareAttestation>(
            KeyStore(dirs_.keyStore), services_.settings.appIdentifier());
        services_.watchdogThreshold = 1;
        services_.presenter = &presenter_;
        services_.others = [] { return std::vector<RunningInstance>{}; };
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
            model_ = std::make_unique<AppModel>(
                AppModel::Queues{main_, relayQueue_, signerQueue_, background_}, services_);
            model_->boot();
        });
        for (int i = 0; i < 500; ++i) {
            bool settled = false;
            main_.sync([&] {
                settled =
                    model_->state().ready || model_->state().status.rfind("not running", 0) == 0;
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
    SerialQueue background_{"quillmeter.background"};
    RecordingPresenter presenter_;
    std::unique_ptr<AppModel> model_;
};

TEST_F(AppModelTest, BootsAndAppliesTheStoredSwitches) {
    defaults(R"({"setupAsked":true,"countClaude":true})");
    boot();
    EXPECT_TRUE(onMain([&] { return model_->state().ready; }));
    EXPECT_EQ(onMain([&] { return model_->state().status; }), "relay on 127.0.0.1:7777");
    EXPECT_TRUE(onMain([&] { return model_->state().claudeOn; }));
    EXPECT_NE(home_.read(".claude/settings.json").find("HTTPS_PROXY"), std::string::npos);
    main_.sync([&] { model_->willTerminate(); });
    EXPECT_EQ(home_.read(".claude/settings.json"), kClaudeOriginal);
}

// A count signed now shows in today's totals and in the chart's day, read from the signer's
// memory: the window and the terminal status show it within a poll.
// The counts shown follow each summary the signer writes, not only the periodic refresh
// (which here comes too late to matter).
TEST_F(AppModelTest, ACountSignedNowShowsInTodaysTotalsAndTheChart) {
    defaults(R"({"setupAsked":true})");
    services_.countsInterval = std::chrono::hours(1);
    boot();
    ASSERT_TRUE(onMain([&] { return model_->state().ready; }));
    EXPECT_TRUE(onMain([&] { return model_->state().usage.today; }).empty());

    const std::string day = test::utcDayNow();
    Record record;
    record.msgId = "msg_now";
    record.model = "claude-sonnet-4-5";
    record.date = test::httpDateNow();
    record.inputTokens = 30;
    record.outputTokens = 7;
    std::promise<Result<void>> appended;
    model_->signer().append(*record.encoded(),
                            [&](Result<void> r) { appended.set_value(std::move(r)); });
    ASSERT_TRUE(appended.get_future().get().ok());

    ASSERT_TRUE(test::eventually(
        [&] { return onMain([&] { return model_->state().usage.today.size(); }) == 1; }));
    EXPECT_EQ(onMain([&] { return model_->state().records; }), 1);
    const UsageGlance usage = onMain([&] { return model_->state().usage; });
    EXPECT_EQ(usage.today.front().rfind("claude-sonnet-4-5: 30 in, 7 out,", 0), 0u)
        << usage.today.front();
    EXPECT_EQ(usage.todayTotal.rfind("Total: 37 tokens, ", 0), 0u) << usage.todayTotal;
    ASSERT_EQ(usage.days.days.size(), 30u);
    const auto at = std::find(usage.days.days.begin(), usage.days.days.end(), day);
    ASSERT_NE(at, usage.days.days.end());
    EXPECT_EQ(usage.days.total(static_cast<std::size_t>(at - usage.days.days.begin())), 37);
    EXPECT_NE(
        AppModel::statusText(onMain([&] { return model_->state(); })).find("  Total: 37 tokens"),
        std::string::npos);
}

TEST_F(AppModelTest, FirstRunConsent) {
    struct Case {
        bool agree;
        const char* expected;  // the defaults file afterwards
        bool claudeOn;         // and open at login
    } cases[] = {
        {false, R"({"setupAsked":true})", false},
        {true, R"({"countClaude":true,"countCodex":false,"setupAsked":true})", true},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(home_ / ".config");
        std::filesystem::remove_all(home_ / ".local");
        Answer answer(c.agree);
        services_.consent = &answer;
        presenter_.shown = 0;
        boot();
        EXPECT_EQ(answer.asked, 1);
        auto now = stored();
        now.erase("claudeCreated");
        EXPECT_EQ(now, nlohmann::json::parse(c.expected)) << c.agree;
        EXPECT_EQ(onMain([&] { return model_->state().claudeOn; }), c.claudeOn);
        EXPECT_EQ(onMain([&] { return model_->state().loginItem; }), c.claudeOn);
        // Without a desktop session, open at login is the user unit.
        const char* atLogin = LoginItem::here() == LoginItem::Kind::autostartEntry
                                  ? ".config/autostart/quillmeter.desktop"
                                  : ".config/systemd/user/default.target.wants/quillmeter.service";
        EXPECT_EQ(std::filesystem::exists(home_ / atLogin), c.claudeOn);
        EXPECT_EQ(presenter_.shown, 1);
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

// The question waits on screen while the program goes on: `quillmeter status` answers. An
// agreement switches the agents on when it comes, unless the program is quitting by then.
TEST_F(AppModelTest, TheProgramAnswersWhileTheFirstRunQuestionIsOpen) {
    for (const bool quitFirst : {false, true}) {
        std::filesystem::remove_all(home_ / ".config");
        OpenQuestion question;
        services_.consent = &question;
        boot();
        ASSERT_TRUE(question.open());
        const auto channel = StatusChannel::path(dirs_.runtime, services_.settings.bundleId);
        const auto said = StatusChannel::ask(channel, "status");
        ASSERT_TRUE(said);
        EXPECT_EQ(said->rfind("relay on 127.0.0.1:7777\n", 0), 0u) << *said;
        EXPECT_FALSE(onMain([&] { return model_->state().claudeOn; }));
        if (quitFirst) main_.sync([&] { model_->willTerminate(); });
        question.answer(true);
        main_.sync([] {});
        EXPECT_EQ(onMain([&] { return model_->state().claudeOn; }), !quitFirst) << quitFirst;
        EXPECT_EQ(home_.read(".claude/settings.json") == kClaudeOriginal, quitFirst) << quitFirst;
        main_.sync([&] {
            model_->willTerminate();
            model_.reset();
        });
    }
}

TEST_F(AppModelTest, CodexIsSwitchedOnlyWhenItSignsInWithChatGPT) {
    defaults(R"({"setupAsked":true,"countCodex":true})");
    home_.write(".codex/config.toml", "model = \"o3\"\n");
    boot();
    EXPECT_FALSE(onMain([&] { return model_->state().codexOn; }));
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
        EXPECT_EQ(onMain([&] { return model_->state().status; }), c.status);
        EXPECT_EQ(onMain([&] { return model_->state().claudeOn; }), c.claudeOn) << c.unreadable;
        EXPECT_EQ(onMain([&] { return model_->state().codexOn; }), c.codexOn) << c.unreadable;
        main_.sync([&] {
            model_->willTerminate();
            model_.reset();
        });
    }
}

TEST_F(AppModelTest, AFailedSwitchOffSaysClaudeCodeStillPointsHere) {
    defaults(R"({"setupAsked":true,"countClaude":true})");
    boot();
    ASSERT_TRUE(onMain([&] { return model_->state().claudeOn; }));
    // Its owner made the settings read-only: they are not edited.
    std::filesystem::permissions(home_ / ".claude/settings.json",
                                 std::filesystem::perms::owner_read |
                                     std::filesystem::perms::group_read |
                                     std::filesystem::perms::others_read);
    main_.sync([&] { model_->setClaude(false); });
    EXPECT_FALSE(onMain([&] { return model_->state().claudeOn; }));
    EXPECT_EQ(
        onMain([&] { return model_->state().status; }).rfind("Claude Code still points here: ", 0),
        0u)
        << onMain([&] { return model_->state().status; });
    EXPECT_EQ(stored()["countClaude"], false);
    std::filesystem::permissions(home_ / ".claude/settings.json",
                                 std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
}

TEST_F(AppModelTest, WithoutACertificateTheRelayRunsButClaudeIsRefused) {
    defaults(R"({"setupAsked":true,"countClaude":true})");
    // The key store cannot be made: a file stands where its directory belongs.
    services_.attestation = std::make_shared<SoftwareAttestation>(
        KeyStore(home_ / "attest-keys"), services_.settings.appIdentifier());
    home_.write(".local/share/quillmeter-keys", "not a directory");
    boot();
    EXPECT_TRUE(onMain([&] { return model_->state().ready; }));
    EXPECT_FALSE(onMain([&] { return model_->state().claudeOn; }));
    EXPECT_EQ(onMain([&] {
                  return model_->state().status;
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
    EXPECT_FALSE(onMain([&] { return model_->state().ready; }));
    EXPECT_EQ(onMain([&] { return model_->state().status; }).rfind("not running: ", 0), 0u);
    EXPECT_EQ(home_.read(".claude/settings.json"), kClaudeOriginal);
    other.sync([&] { squatter.reset(); });
}

TEST_F(AppModelTest, WithoutDeviceAttestationNothingRunsAndTheAgentsAreRestored) {
    home_.write(".claude/settings.json",
                "{\n    \"model\": \"opus\",\n    \"env\": {\n        \"HTTPS_PROXY\": "
                "\"http://127.0.0.1:7777\"\n    }\n}\n");
    defaults(R"({"setupAsked":true,"countClaude":true,"claudeCreated":["env"]})");
    services_.attestation = std::make_shared<NoAttestation>();
    boot();
    EXPECT_FALSE(onMain([&] { return model_->state().ready; }));
    EXPECT_EQ(onMain([&] { return model_->state().status; }),
              "not running: device attestation isn't available");
    EXPECT_EQ(onMain([&] { return model_->state().requirement; }),
              Requirement{Requirement::NoAppAttest{}});
    EXPECT_EQ(onMain([&] { return model_->relay(); }), nullptr);
    EXPECT_EQ(home_.read(".claude/settings.json"), kClaudeOriginal);
    EXPECT_EQ(presenter_.shown, 1);
}

TEST_F(AppModelTest, ASecondInstanceStepsAsideOrReplacesQuarantinedCopies) {
    struct Case {
        std::string other;  // the bundle path of the instance already running
        bool runs;
        int terminated;
    };
    const std::vector<Case> cases = {
        {"/opt/quillmeter", false, 0},
        {"", false, 0},
        {"/Volumes/Quillmeter 2/Quillmeter", true, 1},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(home_ / ".config");
        defaults(R"({"setupAsked":true,"countClaude":true})");
        const std::string before = home_.read(".config/quillmeter/defaults.json");
        int terminated = 0;
        bool exited = false;
        services_.others = [&] {
            return terminated > 0 ? std::vector<RunningInstance>{}
                                  : std::vector<RunningInstance>{{4242, c.other}};
        };
        services_.terminate = [&](pid_t pid) {
            EXPECT_EQ(pid, 4242);
            ++terminated;
            return true;
        };
        services_.exit = [&] { exited = true; };
        presenter_.shown = 0;
        main_.sync([&] {
            model_ = std::make_unique<AppModel>(
                AppModel::Queues{main_, relayQueue_, signerQueue_, background_}, services_);
            model_->boot();
        });
        ASSERT_TRUE(test::eventually([&] {
            bool over = false;
            main_.sync([&] { over = exited || model_->state().ready; });
            return over;
        }));
        EXPECT_EQ(exited, !c.runs) << c.other;
        EXPECT_EQ(terminated, c.terminated) << c.other;
        EXPECT_EQ(onMain([&] { return model_->settled(); }), c.runs);
        if (!c.runs) {
            // Nothing was touched: not the agents, not the defaults, not the login item.
            EXPECT_EQ(home_.read(".claude/settings.json"), kClaudeOriginal);
            EXPECT_EQ(home_.read(".config/quillmeter/defaults.json"), before);
            EXPECT_FALSE(std::filesystem::exists(home_ / ".local/share/Quillmeter"));
        } else {
            EXPECT_EQ(presenter_.shown, 1);
        }
        main_.sync([&] {
            if (c.runs) model_->willTerminate();
            model_.reset();
        });
    }
}

// The hourly loop and the user's publish and connect, against local fakes of GitHub and the
// publishing server.
class AppModelPublishingTest : public AppModelTest {
  protected:
    void SetUp() override {
        AppModelTest::SetUp();
        if (IsSkipped()) return;
        home_.write("roots.pem", ca_.certificatePEM());
        WebClient::Options options;
        options.trustedRoots = home_ / "roots.pem";
        for (const char* host : {"github.com", "api.github.com", "quillmeter.invalid"}) {
            options.connectTo.push_back(std::string(host) +
                                        ":443:127.0.0.1:" + std::to_string(server_.port()));
        }
        web_.emplace(options);
        services_.web = &*web_;
        services_.publishInterval = std::chrono::seconds(1);
        defaults(R"({"setupAsked":true})");
        server_.respond([this](const test::TestUpstream::Request& r) {
            using Response = test::TestUpstream::Response;
            if (r.target == "/login/device/code") {
                return Response::json(R"({"device_code":"d","user_code":"WDJB-MJHT",)"
                                      R"("verification_uri":"https://github.com/login/device",)"
                                      R"("interval":1})");
            }
            if (r.target == "/login/oauth/access_token") {
                return Response::json(R"({"access_token":"t"})");
            }
            if (r.target == "/gists") {
                return Response::json(R"({"id":"g1","owner":{"login":"octocat"}})", 201);
            }
            std::lock_guard lock(mutex_);
            if (r.target != "/api/publish") return updateAnswer_;  // update checks
            if (duringPublish_) duringPublish_();
            return publishAnswer_;
        });
    }

    std::size_t publishes() const {
        std::size_t n = 0;
        for (const auto& r : server_.received()) n += r.target == "/api/publish" ? 1 : 0;
        return n;
    }

    void connected() {
        home_.write(".local/share/Quillmeter/github-login", "octocat");
        home_.write(".local/share/Quillmeter/gist-id", "g1");
    }

    std::string published() {
        return onMain([&] { return model_->state().published; });
    }

    std::mutex mutex_;
    test::TestUpstream::Response publishAnswer_ =
        test::TestUpstream::Response::json(R"({"url":"https://quillmeter.invalid/octocat"})");
    std::function<void()> duringPublish_;
    test::TestUpstream::Response updateAnswer_ = test::TestUpstream::Response::json("{}", 404);
    test::TestUpstream server_{ca_, {"github.com", "api.github.com", "quillmeter.invalid"}};
    std::optional<WebClient> web_;
};

TEST_F(AppModelPublishingTest, ConnectShowsTheCodeThenPublishesAndCancelChangesNothing) {
    boot();
    presenter_.agree = false;
    main_.sync([&] { model_->connect(); });
    EXPECT_EQ(presenter_.asked, 1);
    EXPECT_EQ(published(), "not published yet");
    // Nothing went to GitHub (the hourly pass's update check goes to the publishing server).
    for (const auto& r : server_.received()) EXPECT_EQ(r.target, "/_app/latest.json");

    presenter_.agree = true;
    std::vector<std::string> seen;
    main_.sync([&] { model_->observe([&](const AppState& s) { seen.push_back(s.published); }); });
    main_.sync([&] { model_->connect(); });
    ASSERT_TRUE(test::eventually([&] { return published().starts_with("published "); }))
        << published();
    EXPECT_EQ(presenter_.clipboard, "WDJB-MJHT");
    EXPECT_EQ(presenter_.opened, std::vector<std::string>{"https://github.com/login/device"});
    EXPECT_NE(std::find(seen.begin(), seen.end(), "enter WDJB-MJHT at GitHub (copied)"),
              seen.end());
    EXPECT_EQ(onMain([&] { return model_->state().page; }), "https://quillmeter.invalid/octocat");
}

// The update note reaches what the menu, the window and `quillmeter status` show.
TEST_F(AppModelPublishingTest, AnUpdateThatDidNotInstallShowsItsNote) {
    {
        std::lock_guard lock(mutex_);
        updateAnswer_ = test::TestUpstream::Response::json(
            R"({"build":99,"url":"https://quillmeter.invalid/_app/q.zip","sha256":")" +
            std::string(64, 'a') + "\"}");
    }
    services_.settings.updateKey = test::testPublicKey();
    boot();
    ASSERT_TRUE(test::eventually([&] {
        return onMain([&] {
                   return AppModel::statusText(model_->state());
               }).find("update didn't install, will try again in an hour\n") != std::string::npos;
    }));
}

// A device whose key is in a TPM (swtpm) asks to be vouched for on the hourly pass: a refusal
// leaves it signing as before, and a later pass succeeds.
TEST_F(AppModelPublishingTest, TheHourlyPassAsksForTheTPMKeyToBeVouchedForUntilItIs) {
    if (auto missing = test::SoftwareTPM::missing(); !missing.empty()) GTEST_SKIP() << missing;
    TPMAttestation::quietLibrary();
    test::SoftwareTPM tpm(home_ / "tpm");
    std::filesystem::create_directories(home_ / "tpm");
    std::string reason;
    ASSERT_TRUE(tpm.start(&reason)) << reason;
    services_.attestation = std::make_shared<TPMAttestation>(
        KeyStore(dirs_.keyStore), services_.settings.appIdentifier(), tpm.tcti());
    connected();
    // The publishing server: the first challenge is refused, the next ones are answered with
    // a credential for the endorsement key and attestation key the device shows.
    test::TestCA activation("Test Activation");
    std::atomic<int> challenges{0};
    std::string akPoint;
    std::string secret = Crypto::sha256Bytes("secret");
    server_.respond([&](const test::TestUpstream::Request& r) {
        using Response = test::TestUpstream::Response;
        if (r.target == "/api/attest/challenge") {
            if (challenges++ == 0) return Response::json(R"({"error":"try later"})", 503);
            auto body = test::parsedJSON(r.body);
            auto ek = *Crypto::fromBase64(body["ek_certificate"].get<std::string>());
            auto area = *Crypto::fromBase64(body["ak_public"].get<std::string>());
            const auto* p = reinterpret_cast<const unsigned char*>(ek.data());
            X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(ek.size())));
            PKeyPtr key(X509_get_pubkey(cert.get()));
            akPoint = *TPMPublicArea::parse(area)->p256Point();
            auto credential = TPMCredential::make(key.get(), TPMPublicArea::name(area), secret);
            return Response::json(
                nlohmann::json{{"challenge", "c1"},
                               {"credential_blob", Crypto::base64(credential->credentialBlob)},
                               {"encrypted_secret", Crypto::base64(credential->encryptedSecret)}}
                    .dump());
        }
        if (r.target == "/api/attest/activate") {
            auto body = test::parsedJSON(r.body);
            if (*Crypto::fromBase64(body["secret"].get<std::string>()) != secret) {
                return Response::json(R"({"error":"wrong secret"})", 403);
            }
            auto certificate =
                AttestationKeyCertificate::issue(akPoint, {"id:49424D00", "swtpm", "id:00000001"},
                                                 activation.key(), activation.certificateDER(), 30);
            return Response::json(nlohmann::json{{"x5c", {Crypto::base64(*certificate)}}}.dump());
        }
        if (r.target == "/api/publish") {
            return Response::json(R"({"url":"https://quillmeter.invalid/octocat"})");
        }
        return Response::json("{}", 404);
    });
    services_.deviceKey = "TPM, not yet vouched for";
    boot();
    ASSERT_TRUE(test::eventually(
        [&] {
            return onMain([&] { return model_->state().deviceKey; }) ==
                   "TPM, vouched for by /CN=Test Activation";
        },
        std::chrono::seconds(20)))
        << onMain([&] { return model_->state().deviceKey; });
    EXPECT_GE(challenges.load(), 2);
    auto attestation = Crypto::fromBase64(home_.read(".local/share/Quillmeter/attestation.b64"));
    ASSERT_TRUE(attestation);
    EXPECT_TRUE(TPMAttestationFormat::isVouched(*attestation));
    auto summary = JSON::parse(home_.read(".local/share/Quillmeter/summary.json"));
    ASSERT_TRUE(summary);
    EXPECT_EQ((*summary)["attestation"], home_.read(".local/share/Quillmeter/attestation.b64"));
    main_.sync([&] {
        model_->willTerminate();
        model_.reset();
    });
}

}  // namespace
}  // namespace quillmeter
