#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/Directories.h"
#include "platform/Settings.h"

namespace quillmeter {

// `quillmeter key [--move-to-tpm]`: without a flag, the kind and key identifier of the
// current device key and the closed generations (Generations) beside it. With
// "--move-to-tpm", the device starts a new identity on the TPM: the software key's ledger,
// summary and attestation become a closed generation, which `verify` and `report` still read,
// and a new key is made in the TPM with its first summary. Refused, with the reason, when
// Quillmeter is running (its signer would race the move), when the key is in the TPM
// already, when there is no key yet, and when no TPM is usable. Exits 0 on success, 1 on a
// refusal or failure, 2 for a usage error.
class KeyCommand {
  public:
    struct Environment {
        Directories directories;
        Settings settings;
        std::string tcti;  // the TPM the program uses (DeviceKey::tcti)
        // Whether another Quillmeter of this bundle identifier runs.
        std::function<bool()> running;
    };

    // `arguments` are those after "key". Output to `out`, refusals and errors to `err`.
    static int run(const std::vector<std::string>& arguments, const Environment& environment,
                   std::string& out, std::string& err);

    // The process's "quillmeter key ...": argv[1] is "key".
    static int main(int argc, char** argv);
};

}  // namespace quillmeter
