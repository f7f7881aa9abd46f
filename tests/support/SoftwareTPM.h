#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/Process.h"

namespace quillmeter::test {

// A software TPM (swtpm) for one test, serving a copy of a state manufactured once for the
// whole build (EK, EK certificate from a local test CA, platform certificate), on a Unix
// socket in the test's folder. Nothing it uses lies outside that folder and the build tree:
// its configuration files are private copies that point at the test CA, never at /etc.
//
// Start it after entering the sandbox, so that it ends with the test whatever happens.
// swtpm has no resource manager: every object a test leaves loaded stays loaded, and a few
// leaked ones make the next load fail, which is how handle leaks are caught.
class SoftwareTPM {
  public:
    // `dir` holds the TPM's state, socket and log; it must exist.
    explicit SoftwareTPM(std::filesystem::path dir);
    SoftwareTPM(const SoftwareTPM&) = delete;
    SoftwareTPM& operator=(const SoftwareTPM&) = delete;

    // Empty when swtpm and swtpm_setup are installed; otherwise why the tests cannot run.
    static std::string missing();

    // Starts the TPM: the first start copies the manufactured state, later ones keep the
    // state the TPM left (a restart is a reboot: TPM Reset, objects and sessions gone, NV
    // kept). False with `reason` set when it could not be made or does not answer.
    bool start(std::string* reason);
    // Stops it with SIGTERM, or at once with SIGKILL (a power cut: state not saved on
    // shutdown is lost).
    void stop();
    void kill();

    // The TCTI configuration that reaches it.
    std::string tcti() const;
    // The EK certificate authority of the manufactured state (PEM), which signed its EK
    // certificates.
    static std::filesystem::path authorityCertificate();

  private:
    std::filesystem::path dir_;
    Process process_;
};

}  // namespace quillmeter::test
