#include "app/Requirement.h"

namespace quillmeter {

std::optional<Requirement> Requirement::problem(Version version, bool appAttestSupported) {
    if (appAttestSupported) return std::nullopt;
    if (version.major > 26) return Requirement{NoAppAttest{}};
    std::string current = std::to_string(version.major) + "." + std::to_string(version.minor);
    if (version.patch != 0) current += "." + std::to_string(version.patch);
    return Requirement{NeedsMacOS27{std::move(current)}};
}

std::string Requirement::status() const {
    if (std::holds_alternative<NoAppAttest>(value)) {
        return "not running: device attestation isn't available";
    }
    return "not running: needs Linux 27";
}

}  // namespace quillmeter
