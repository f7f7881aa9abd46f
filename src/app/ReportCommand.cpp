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

constexpr const char* kReportUsage =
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
                err += kReportUsage;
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
                err += kReportUsage;
                return 2;
            }
        } else if (a.empty() || a[0] == '-' || path) {
            err += kReportUsage;
            return 2;
        } else {
            path = a;
        }
    }

    // The summary's own signature suffices here: the ledger is not opened. A data directory
    // gives its current summary and those of its closed generations; their days add up (each
    // record was signed by one key only), and the history is the current summary's.
    const std::filesystem::path where = path.value_or(directories.data);
    std::error_code ec;
    std::vector<std::pair<std::string, Verification::Input>> inputs;
    if (std::filesystem::is_directory(where, ec)) {
        inputs = VerifyCommand::directoryInputs(where, false);
    } else {
        std::string origin;
        Verification::Input in = VerifyCommand::input(where, origin, false);
        inputs.emplace_back(std::move(origin), std::move(in));
    }
    std::optional<Summary> combined;
    for (auto& [origin, input] : inputs) {
        Verification verified =
            Verification::run(input, settings.appIdentifier(), settings.attestationTag);
        if (!verified.summary || !verified.ok()) {
            err += "quillmeter report: the summary of " + TerminalText::escaped(origin) +
                   " does not verify:\n";
            for (const auto& p : verified.problems) {
                err += "  " + TerminalText::escaped(p.place) + ": " +
                       TerminalText::escaped(p.text) + "\n";
            }
            return 1;
        }
        if (!combined) {
            combined = std::move(*verified.summary);
            continue;
        }
        for (const auto& [day, models] : verified.summary->days) {
            for (const auto& [model, usage] : models) combined->days[day][model].add(usage);
        }
    }
    if (!combined) {
        err +=
            "quillmeter report: " + TerminalText::escaped(where.string()) + " holds no summary\n";
        return 1;
    }
    std::string origin = inputs.front().first;
    if (inputs.size() > 1) {
        origin += " and " + std::to_string(inputs.size() - 1) + " closed generation" +
                  (inputs.size() > 2 ? "s" : "");
    }

    PriceTable table = prices(settings, directories, err);
    UsageReport report = UsageReport::make(*combined, options, table);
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
        out += "Quillmeter usage: " + TerminalText::escaped(origin) +
               (inputs.size() > 1 ? " (summaries verified)\n" : " (summary verified)\n");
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
