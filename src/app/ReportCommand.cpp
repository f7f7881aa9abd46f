#include "app/ReportCommand.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "app/VerifyCommand.h"
#include "ledger/UsageReport.h"
#include "platform/Files.h"
#include "platform/JSON.h"
#include "platform/TerminalText.h"

namespace quillmeter {
namespace {

constexpr const char* kUsage =
    "usage: quillmeter report [PATH] [--since yyyy-MM-dd] [--until yyyy-MM-dd] "
    "[--by day|month|model] [--format table|csv|json] [--json]\n";

std::optional<PriceTable> readPrices(const std::filesystem::path& path, std::string& warnings) {
    auto text = Files::readIfPresent(path);
    if (!text) {
        warnings += "quillmeter report: " + text.error().description + "\n";
        return std::nullopt;
    }
    if (!*text) return std::nullopt;
    auto table = PriceTable::parse(**text);
    if (!table) {
        warnings += "quillmeter report: " + path.string() + ": " + table.error().description +
                    "; not used\n";
        return std::nullopt;
    }
    return std::move(*table);
}

}  // namespace

PriceTable ReportCommand::prices(const Settings& settings, const Directories& directories,
                                 std::string& warnings) {
    PriceTable shipped =
        readPrices(settings.resources / "prices.json", warnings).value_or(PriceTable());
    auto user = readPrices(directories.config / "prices.json", warnings);
    return user ? shipped.overriddenBy(*user) : shipped;
}

std::locale ReportCommand::userLocale() {
    try {
        return std::locale("");
    } catch (const std::runtime_error&) {
        return std::locale::classic();
    }
}

int ReportCommand::run(const std::vector<std::string>& arguments, const Directories& directories,
                       const Settings& settings, const std::locale& locale, std::string& out,
                       std::string& err) {
    UsageReport::Options options;
    enum class Format { table, csv, json };
    Format format = Format::table;
    std::optional<std::filesystem::path> path;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        if (a == "--json") {
            format = Format::json;
        } else if (a == "--format" && hasValue) {
            const std::string& name = arguments[++i];
            if (name == "table") {
                format = Format::table;
            } else if (name == "csv") {
                format = Format::csv;
            } else if (name == "json") {
                format = Format::json;
            } else {
                err += kUsage;
                return 2;
            }
        } else if ((a == "--since" || a == "--until") && hasValue) {
            const std::string& date = arguments[++i];
            if (!UsageReport::isDate(date)) {
                err +=
                    "quillmeter report: " + a + " needs a date yyyy-MM-dd, not \"" + date + "\"\n";
                return 2;
            }
            (a == "--since" ? options.since : options.until) = date;
        } else if (a == "--by" && hasValue) {
            const std::string& by = arguments[++i];
            if (by == "day") {
                options.by = UsageReport::By::day;
            } else if (by == "month") {
                options.by = UsageReport::By::month;
            } else if (by == "model") {
                options.by = UsageReport::By::model;
            } else {
                err += kUsage;
                return 2;
            }
        } else if (a.empty() || a[0] == '-' || path) {
            err += kUsage;
            return 2;
        } else {
            path = a;
        }
    }

    std::string origin;
    // The summary's own signature suffices here: the ledger is not opened.
    Verification::Input input =
        VerifyCommand::input(path.value_or(directories.data), origin, false);
    Verification verified =
        Verification::run(input, settings.appIdentifier(), settings.attestationTag);
    if (!verified.summary || !verified.ok()) {
        err += "quillmeter report: the summary of " + TerminalText::escaped(origin) +
               " does not verify:\n";
        for (const auto& p : verified.problems) {
            err +=
                "  " + TerminalText::escaped(p.place) + ": " + TerminalText::escaped(p.text) + "\n";
        }
        return 1;
    }

    PriceTable table = prices(settings, directories, err);
    UsageReport report = UsageReport::make(*verified.summary, options, table);
    if (format == Format::json) {
        auto text = JSON::pretty(report.toJSON());
        if (!text) {
            err += "quillmeter report: " + text.error().description + "\n";
            return 1;
        }
        out += *text + "\n";
    } else if (format == Format::csv) {
        out += report.csv();
    } else {
        out += "Quillmeter usage: " + TerminalText::escaped(origin) + " (summary verified)\n";
        out += report.table(locale);
    }
    return 0;
}

int ReportCommand::main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 2, argv + argc);
    std::string out;
    std::string err;
    int status = run(arguments, Directories::fromEnvironment(), Settings::compiled(), userLocale(),
                     out, err);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    return status;
}

}  // namespace quillmeter
