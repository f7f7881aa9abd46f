#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Directories.h"
#include "platform/Settings.h"

namespace quillmeter {

class AttestationService;

// Which attestation service holds this device's key, chosen once at start, and why.
//
// - A device that already has a key keeps its kind: counts signed by a software key stay
//   with it (moving to the TPM starts a new device identity, which only the user asks for),
//   and a TPM key stays in the TPM even while the TPM cannot be reached (signing then fails
//   and says why).
// - A new device takes the TPM where one answers, unless the "softwareKey" default is on;
//   otherwise the software key, with the reason.
struct DeviceKey {
    enum class Kind { tpm, software };

    Kind kind = Kind::software;
    // For the log and `quillmeter status`, after "device key: ": "TPM, not yet vouched for",
    // "TPM, vouched for by <issuer>" (from `choose`; `decide` says "TPM") or "software (no
    // access to /dev/tpmrm0: add yourself to the group tss)".
    std::string description;

    // The TPM the program uses: the kernel's resource manager, or the TCTI configuration in
    // QUILLMETER_TPM_TCTI (a software TPM for tests; whoever sets it could as well run the
    // program on a machine of their choosing, and a TPM without a maker's endorsement
    // certificate is never vouched for).
    static std::string tcti(const std::function<const char*(const char*)>& getenv);

    // The decision alone. `existingFormat` is the format of the device's attestation (none
    // for a new device), `tpmProblem` why the TPM cannot be used (none when it can; only
    // asked for when it matters).
    static DeviceKey decide(const std::optional<std::string>& existingFormat, bool softwareForced,
                            const std::function<std::optional<std::string>()>& tpmProblem);

    // The decision for this user: the data directory's attestation, the defaults, and the TPM
    // `tcti` names. When this process is `alone` (no other Quillmeter of the user runs, whose
    // signer owns the files), first a move that a crash interrupted is finished; then a key
    // the TPM no longer holds (the TPM was cleared) is closed as a generation (Generations),
    // and the device chooses as a new one, the description saying so.
    static DeviceKey choose(const Directories& directories, const Settings& settings,
                            const std::string& tcti, bool alone);

    // The service of this kind, keeping its keys in the user's key store.
    std::shared_ptr<AttestationService> service(const Directories& directories,
                                                const Settings& settings,
                                                const std::string& tcti) const;

    friend bool operator==(const DeviceKey&, const DeviceKey&) = default;
};

}  // namespace quillmeter
