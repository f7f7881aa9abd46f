#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger/Verification.h"
#include "platform/Directories.h"
#include "platform/Settings.h"

namespace quillmeter {

// `quillmeter verify [PATH|-] [--json]`: checks a signed summary offline and prints what was
// checked and the first problems found, with their places. PATH is a data directory (default:
// the user's; its closed generations are checked too, each with its own key), a "summary.json", a
// published request body, or a JSON array of summaries or bodies (what a publishing server gives
// for GET /{login}.json), each checked on its own;
// "-" reads the document from standard input. Exits 0 only when everything holds, 1 when
// something does not, 2 for a usage error. Reads files and writes none.
class VerifyCommand {
  public:
    // `arguments` are those after "verify". The report goes to `out`, usage errors to `err`.
    static int run(const std::vector<std::string>& arguments, const Directories& directories,
                   const Settings& settings, std::string& out, std::string& err);

    // The process's "quillmeter verify ...": argv[1] is "verify"; the user's directories, the
    // compiled settings, standard output and error.
    static int main(int argc, char** argv);

    // What the walk needs from PATH: for a directory its "summary.json", "attestation.b64",
    // "key-id", history snapshot and, `withLedger`, "ledger.jsonl" read a line at a time as
    // the walk goes; for a file the summary document alone (a published body's embedded one).
    // `origin` receives one line saying what PATH was. A file that cannot be read (or is no
    // regular file) becomes the input's failure, never an exception or a wait.
    static Verification::Input input(const std::filesystem::path& path, std::string& origin,
                                     bool withLedger = true);

    // How `input` begins the origin of a published body.
    static constexpr std::string_view publishedOrigin = "published body ";
    // What the signature of a published body covers, printed below its origin.
    static constexpr std::string_view signatureCovers =
        "Signed: the summary (device key, counter, records, skipped lines, the day and model "
        "totals and the history); not signed: the login and gist beside it";

    // What the walks need for PATH: one input, or one per element of a JSON array, each with
    // the line saying what it was. "-" is the text `standardInput` gives.
    static std::vector<std::pair<std::string, Verification::Input>> inputs(
        const std::filesystem::path& path,
        const std::function<Result<std::string>()>& standardInput);

    // The inputs of a data directory: its current identity, then each closed generation
    // (Generations), oldest first, each with its origin line.
    static std::vector<std::pair<std::string, Verification::Input>> directoryInputs(
        const std::filesystem::path& data, bool withLedger);

    // Summary documents and published bodies larger than this are refused unread.
    static constexpr std::uintmax_t kMaxDocument = 16 * 1024 * 1024;
    // A ledger line longer than this is refused and ends the walk of the ledger (the signer's
    // lines are a few hundred bytes).
    static constexpr std::size_t kMaxLedgerLine = 1024 * 1024;
};

}  // namespace quillmeter
