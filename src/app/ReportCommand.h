#pragma once

#include <locale>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/PriceTable.h"
#include "platform/Directories.h"
#include "platform/Settings.h"

namespace quillmeter {

// `quillmeter report [PATH] [--since DATE] [--until DATE] [--by day|month|model]
// [--format table|csv|json] [--json]`: the usage of the signed summary (history included) per
// day, month or model, with an estimated cost, as a table for the terminal, CSV for a
// spreadsheet or one JSON object ("--json" is "--format json"). PATH is as for `verify`
// (default: the user's data directory); the summary is used only when its attestation and
// signature hold (the ledger is not walked: that is `verify`'s job). Exits 0 with the report,
// 1 when there is no summary that verifies, 2 for a usage error. Writes nothing.
class ReportCommand {
  public:
    // `arguments` are those after "report". Output to `out`, errors and warnings to `err`.
    static int run(const std::vector<std::string>& arguments, const Directories& directories,
                   const Settings& settings, const std::locale& locale, std::string& out,
                   std::string& err);

    // The process's "quillmeter report ...": argv[1] is "report".
    static int main(int argc, char** argv);

    // The shipped "prices.json" of `settings.resources`, with the user's
    // "<config>/prices.json" consulted first. A file that is missing is no table; one that
    // does not read is reported in `warnings` and left out.
    static PriceTable prices(const Settings& settings, const Directories& directories,
                             std::string& warnings);

    // The user's locale, or the "C" locale when the environment names one that is not
    // installed.
    static std::locale userLocale();
};

}  // namespace quillmeter
