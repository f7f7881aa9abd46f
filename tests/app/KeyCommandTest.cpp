#include <gtest/gtest.h>

#include <filesystem>

#include "DeviceData.h"
#include "app/KeyCommand.h"
#include "attest/CBOREncoder.h"
#include "ledger/Generations.h"
#include "platform/Crypto.h"

namespace quillmeter {
namespace {

class KeyCommandTest : public ::testing::Test {
  protected:
    test::DeviceData device;

    int key(const std::vector<std::string>& arguments, std::string& out, std::string& err,
            bool running = false, const std::string& tcti = "device:/nonexistent/tpmrm0") {
        KeyCommand::Environment env{device.dirs, device.settings, tcti,
                                    [running] { return running; }};
        return KeyCommand::run(arguments, env, out, err);
    }
};

TEST_F(KeyCommandTest, ListsTheCurrentKeyAndTheClosedGenerations) {
    std::string out, err;
    EXPECT_EQ(key({}, out, err), 0) << err;
    EXPECT_NE(out.find("Device key: none yet"), std::string::npos) << out;

    device.signStandard();
    const std::string first = device.read("key-id");
    ASSERT_TRUE(Generations::close(device.data()).ok());
    device.sign(
        {test::DeviceData::record("msg_5", "Thu, 17 Dec 2026 08:00:00 GMT", "gpt-5", 1, 2)});
    out.clear();
    EXPECT_EQ(key({}, out, err), 0) << err;
    EXPECT_NE(
        out.find("Device key: software, key id " + device.read("key-id") + ", 1 ledger line\n"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("  1: software, key id " + first + ", 4 ledger lines (generations/1)\n"),
              std::string::npos)
        << out;
}

TEST_F(KeyCommandTest, AMoveIsRefusedWithItsReasonAndTouchesNothing) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool running;
        const char* expected;
    };
    std::string software;
    auto tpmKey = [&] {
        software = device.read("attestation.b64");
        CBOREncoder cbor;
        cbor.map(1).text("fmt").text("tpm");
        device.write("attestation.b64", Crypto::base64(cbor.data()));
    };
    const Case cases[] = {
        {"no key yet", [] {}, false, "this device has no key yet"},
        {"Quillmeter runs", [&] { device.signStandard(); }, true, "Quillmeter is running"},
        {"key in the TPM already", tpmKey, false, "in the TPM already"},
        {"no TPM", [&] { device.write("attestation.b64", software); }, false,
         "no usable TPM: no TPM (/nonexistent/tpmrm0 does not exist)"},
    };
    for (const Case& c : cases) {
        c.arrange();
        const std::string keyId = device.read("key-id");
        std::string out, err;
        EXPECT_EQ(key({"--move-to-tpm"}, out, err, c.running), 1) << c.name;
        EXPECT_NE(err.find(c.expected), std::string::npos) << c.name << ": " << err;
        EXPECT_EQ(device.read("key-id"), keyId) << c.name;
        EXPECT_FALSE(std::filesystem::exists(device.data() / "generations")) << c.name;
    }
    std::string out, err;
    EXPECT_EQ(key({"--move"}, out, err), 2);
    EXPECT_NE(err.find("usage: quillmeter key"), std::string::npos);
}

}  // namespace
}  // namespace quillmeter
