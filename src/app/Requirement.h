#pragma once

#include <optional>
#include <string>
#include <variant>

namespace quillmeter {

// A platform requirement Quillmeter cannot do without, when it is unmet: a system too old
// for device attestation, or a new enough system where attestation is not available.
struct Requirement {
    struct NeedsMacOS27 {
        std::string current;  // the running system's version: "26.4", "26.4.1"
        friend bool operator==(const NeedsMacOS27&, const NeedsMacOS27&) = default;
    };
    struct NoAppAttest {
        friend bool operator==(const NoAppAttest&, const NoAppAttest&) = default;
    };

    std::variant<NeedsMacOS27, NoAppAttest> value;

    friend bool operator==(const Requirement&, const Requirement&) = default;

    struct Version {
        int major = 0;
        int minor = 0;
        int patch = 0;
    };

    // The version the platform reports. Linux has no version requirement of its own: every
    // version meets it, and only whether attestation is supported decides.
    static constexpr Version platformVersion{27, 0, 0};

    // None when attestation is supported; otherwise no attestation on a new enough system, or
    // a system that is too old. Pure.
    static std::optional<Requirement> problem(Version version, bool appAttestSupported);

    // The status line while the requirement keeps the program from running.
    std::string status() const;
};

}  // namespace quillmeter
