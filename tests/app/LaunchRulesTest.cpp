// Which instance runs, and the platform's verdict: pure rules.
#include <gtest/gtest.h>

#include "app/Instance.h"
#include "app/Requirement.h"

namespace quillmeter {
namespace {

using Decision = Instance::Decision;

TEST(InstanceTest, QuarantinedPathsAreDiskImagesAndTranslocatedCopies) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/Volumes/Quillmeter/Quillmeter", true},
        {"/Volumes/Quillmeter 2/Quillmeter", true},
        {"/Volumes/Quillmeter 12/x", true},
        {"/private/var/folders/x/AppTranslocation/1234/d/Quillmeter", true},
        {"/Volumes/Quillmeter Beta/Quillmeter", false},
        {"/Volumes/quillmeter/Quillmeter", false},
        {"/Volumes/Quillmeter2/Quillmeter", false},
        {"/Volumes/Quillmeter", false},
        {"/mnt/Volumes/Quillmeter/x", false},
        {"/opt/quillmeter", false},
        {"", false},
    };
    for (const auto& [path, quarantined] : cases) {
        EXPECT_EQ(Instance::isQuarantined(path), quarantined) << path;
    }
}

TEST(InstanceTest, DecisionTable) {
    const std::string installed = "/opt/quillmeter";
    const std::string image = "/Volumes/Quillmeter/Quillmeter";
    const std::string image2 = "/Volumes/Quillmeter 2/Quillmeter";
    const std::string moved = "/tmp/AppTranslocation/1/Quillmeter";
    struct Case {
        std::string me;
        std::vector<std::string> others;
        Decision decision;
    };
    const std::vector<Case> cases = {
        {installed, {}, Decision::run},
        {image, {}, Decision::run},
        {image, {installed}, Decision::stepAside},
        {installed, {image2}, Decision::replace},
        {installed, {image, moved, image2}, Decision::replace},
        {installed, {moved}, Decision::replace},
        {installed, {image2, "/home/u/quillmeter"}, Decision::stepAside},
        {installed, {"/home/u/quillmeter"}, Decision::stepAside},
        {installed, {""}, Decision::stepAside},
        {moved, {image}, Decision::stepAside},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Instance::decide(c.me, c.others), c.decision) << c.me;
    }
}

TEST(RequirementTest, OnlyMissingAttestationOrAnOldSystemIsAProblem) {
    using R = Requirement;
    struct Case {
        R::Version version;
        bool supported;
        std::optional<R> problem;
    };
    const std::vector<Case> cases = {
        {{26, 4, 0}, false, R{R::NeedsMacOS27{"26.4"}}},
        {{26, 4, 1}, false, R{R::NeedsMacOS27{"26.4.1"}}},
        {{27, 0, 0}, false, R{R::NoAppAttest{}}},
        {{26, 4, 0}, true, std::nullopt},
        {R::platformVersion, true, std::nullopt},
        {R::platformVersion, false, R{R::NoAppAttest{}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(R::problem(c.version, c.supported), c.problem)
            << c.version.major << "." << c.version.minor << "." << c.version.patch;
    }
    EXPECT_EQ(R{R::NoAppAttest{}}.status(), "not running: device attestation isn't available");
}

}  // namespace
}  // namespace quillmeter
