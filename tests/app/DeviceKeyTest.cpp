#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/DeviceKey.h"

namespace quillmeter {
namespace {

TEST(DeviceKeyTest, ExistingKeysKeepTheirKindAndNewOnesPreferTheTPM) {
    using Kind = DeviceKey::Kind;
    const std::optional<std::string> none;
    const std::optional<std::string> noAccess =
        "no access to /dev/tpmrm0: add yourself to the group tss";
    struct Case {
        const char* name;
        std::optional<std::string> format;
        bool forced;
        std::optional<std::string> tpmProblem;
        DeviceKey expected;
        bool asksTPM;
    };
    const Case cases[] = {
        {"new device with a TPM", none, false, none, {Kind::tpm, "TPM"}, true},
        {"new device, TPM out of reach",
         none,
         false,
         noAccess,
         {Kind::software, "software (no access to /dev/tpmrm0: add yourself to the group tss)"},
         true},
        {"new device, software forced",
         none,
         true,
         none,
         {Kind::software, "software (the setting softwareKey is on)"},
         false},
        {"signed by a software key: stays",
         "quillmeter-software",
         false,
         none,
         {Kind::software, "software (this device's counts are signed by its software key)"},
         false},
        {"TPM key: stays even when forced", "tpm", true, none, {Kind::tpm, "TPM"}, true},
        {"TPM key, TPM out of reach",
         "tpm",
         false,
         noAccess,
         {Kind::tpm, "TPM, unavailable: no access to /dev/tpmrm0: add yourself to the group tss"},
         true},
        {"unknown format counts as new", "other", false, none, {Kind::tpm, "TPM"}, true},
    };
    for (const Case& c : cases) {
        bool asked = false;
        auto chosen = DeviceKey::decide(c.format, c.forced, [&] {
            asked = true;
            return c.tpmProblem;
        });
        EXPECT_EQ(chosen, c.expected) << c.name << ": " << chosen.description;
        EXPECT_EQ(asked, c.asksTPM) << c.name;
    }
}

TEST(DeviceKeyTest, TheTPMCanBeNamedForTests) {
    auto without = [](const char*) -> const char* { return nullptr; };
    auto empty = [](const char*) -> const char* { return ""; };
    auto with = [](const char* name) -> const char* {
        return std::string(name) == "QUILLMETER_TPM_TCTI" ? "swtpm:path=/tmp/t.sock" : nullptr;
    };
    EXPECT_EQ(DeviceKey::tcti(without), "device:/dev/tpmrm0");
    EXPECT_EQ(DeviceKey::tcti(empty), "device:/dev/tpmrm0");
    EXPECT_EQ(DeviceKey::tcti(with), "swtpm:path=/tmp/t.sock");
}

}  // namespace
}  // namespace quillmeter
