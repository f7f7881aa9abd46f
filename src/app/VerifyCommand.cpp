#include "app/VerifyCommand.h"

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "history/HistoryImport.h"
#include "ledger/Generations.h"
#include "ledger/PublishedBody.h"
#include "platform/Files.h"
#include "platform/JSON.h"
#include "platform/LineReader.h"
#include "platform/TerminalText.h"
#include "platform/UTF8.h"

namespace quillmeter {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> readIfThere(const fs::path& path) {
    auto bytes = Files::read(path, VerifyCommand::kMaxDocument);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

Result<std::string> readDocument(const fs::path& path) {
    return Files::read(path, VerifyCommand::kMaxDocument);
}

// The ledger a line at a time; none when there is no ledger. A ledger that cannot be opened
// (not a regular file, unreadable) is a source that fails at once, so the walk names it.
Verification::LineSource ledgerLines(const fs::path& path) {
    auto reader = LineReader::open(path, VerifyCommand::kMaxLedgerLine);
    if (!reader) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(path, ec))) return {};
        return [error = reader.error()](std::string&) -> Result<bool> { return error; };
    }
    auto shared = std::make_shared<LineReader>(std::move(*reader));
    return [shared](std::string& line) { return shared->next(line); };
}

// The input of one document's text: a published body's embedded summary, or a summary.
// `name` is how problems place the summary, `shown` how the report's first line names it.
Verification::Input fromText(const std::string& text, const std::string& name,
                             const std::string& shown, std::string& origin) {
    Verification::Input in;
    in.summaryName = name;
    if (PublishedBody::looksLikeOne(text)) {
        auto body = PublishedBody::parse(text);
        if (!body) {
            origin = "published body " + shown;
            in.summary = body.error();
            return in;
        }
        // The login and gist travel beside the signed summary, not under its signature.
        origin = std::string(VerifyCommand::publishedOrigin) + shown + " (login " + body->login +
                 ", gist " + body->gistId + ": not signed)";
        in.summary = std::move(body->published);
        return in;
    }
    origin = "summary " + shown;
    in.summary = SignedSummary::parse(text);
    return in;
}

// Standard input, within the same bound as a file.
Result<std::string> readStandardInput() {
    std::string text;
    char buffer[65536];
    for (;;) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
        text.append(buffer, n);
        if (text.size() > VerifyCommand::kMaxDocument) {
            return fail("standard input: larger than " +
                        std::to_string(VerifyCommand::kMaxDocument) + " bytes");
        }
        if (n < sizeof buffer) break;
    }
    if (std::ferror(stdin)) return fail("standard input: cannot be read");
    return text;
}

}  // namespace

std::vector<std::pair<std::string, Verification::Input>> VerifyCommand::inputs(
    const std::filesystem::path& path, const std::function<Result<std::string>()>& standardInput) {
    std::vector<std::pair<std::string, Verification::Input>> out;
    std::error_code ec;
    Result<std::string> text = fail("");
    std::string name;
    if (path == "-") {
        name = "standard input";
        text = standardInput();
    } else if (fs::is_regular_file(path, ec)) {
        name = path.filename().string();
        text = readDocument(path);
    }
    // A JSON array, as a publishing server gives GET /{login}.json: each element on its own.
    auto doc = text ? JSON::parse(*text) : std::nullopt;
    if (doc && doc->is_array() && !doc->empty()) {
        for (std::size_t i = 0; i < doc->size(); ++i) {
            std::string origin;
            auto element = JSON::compact((*doc)[i]);
            const std::string place = name + "[" + std::to_string(i) + "]";
            auto in = fromText(
                element ? *element : std::string(), place,
                (path == "-" ? place : path.string() + "[" + std::to_string(i) + "]"), origin);
            out.emplace_back(std::move(origin), std::move(in));
        }
        return out;
    }
    if (path == "-") {
        std::string origin;
        Verification::Input in;
        if (text) {
            in = fromText(*text, name, name, origin);
        } else {
            origin = name;
            in.summaryName = name;
            in.summary = text.error();
        }
        out.emplace_back(std::move(origin), std::move(in));
        return out;
    }
    if (fs::is_directory(path, ec)) return directoryInputs(path, true);
    std::string origin;
    Verification::Input in = input(path, origin);
    out.emplace_back(std::move(origin), std::move(in));
    return out;
}

std::vector<std::pair<std::string, Verification::Input>> VerifyCommand::directoryInputs(
    const std::filesystem::path& data, bool withLedger) {
    std::vector<std::pair<std::string, Verification::Input>> out;
    auto closed = Generations::closed(data);
    // A move that a crash interrupted leaves the closed identity's key-id at the top too:
    // that is the closed generation, not a current one.
    if (!Generations::interrupted(data)) {
        std::string origin;
        Verification::Input in = input(data, origin, withLedger);
        if (!closed.empty()) origin += " (current key)";
        out.emplace_back(std::move(origin), std::move(in));
    }
    for (const auto& g : closed) {
        std::string origin;
        Verification::Input in = input(g.dir, origin, withLedger);
        out.emplace_back("closed generation " + std::to_string(g.number) + " (" +
                             Generations::kindName(g.format) + " key), " + origin,
                         std::move(in));
    }
    return out;
}

Verification::Input VerifyCommand::input(const fs::path& path, std::string& origin,
                                         bool withLedger) {
    Verification::Input in;
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        origin = "data directory " + path.string();
        in.directory = true;
        auto text = readDocument(path / "summary.json");
        in.summary = text ? SignedSummary::parse(*text) : Result<SignedSummary>(text.error());
        in.attestationFile = readIfThere(path / "attestation.b64");
        in.keyIdFile = readIfThere(path / "key-id");
        if (withLedger) in.ledger = ledgerLines(path / "ledger.jsonl");
        in.history = HistoryImport::frozenHistory(path);
        return in;
    }
    if (!fs::exists(path, ec)) {
        origin = path.string();
        in.summaryName = path.string();
        in.summary = fail("no such file or directory");
        return in;
    }
    auto text = readDocument(path);
    if (!text) {
        origin = path.string();
        in.summaryName = path.filename().string();
        in.summary = text.error();
        return in;
    }
    return fromText(*text, path.filename().string(), path.string(), origin);
}

int VerifyCommand::run(const std::vector<std::string>& arguments, const Directories& directories,
                       const Settings& settings, std::string& out, std::string& err) {
    bool json = false;
    std::optional<fs::path> path;
    for (const std::string& a : arguments) {
        if (a == "--json") {
            json = true;
        } else if (a.size() > 1 && a[0] == '-') {
            err += "usage: quillmeter verify [PATH|-] [--json]\n";
            return 2;
        } else if (path) {
            err += "usage: quillmeter verify [PATH|-] [--json]\n";
            return 2;
        } else {
            path = a;
        }
    }
    auto all = inputs(path.value_or(directories.data), readStandardInput);
    bool ok = true;
    nlohmann::json reports = nlohmann::json::array();
    for (auto& [origin, in] : all) {
        Verification result =
            Verification::run(in, settings.appIdentifier(), settings.attestationTag);
        ok = ok && result.ok();
        if (json) {
            nlohmann::json doc = result.toJSON();
            doc["path"] = UTF8::repaired(origin);
            reports.push_back(std::move(doc));
        } else {
            // The origin names the path and, for a published body, its unsigned login and
            // gist: escaped, so none of them can forge a line or a verdict.
            out += "Quillmeter verify: " + TerminalText::escaped(origin) + "\n";
            if (origin.starts_with(publishedOrigin)) out += std::string(signatureCovers) + "\n";
            out += result.text();
        }
    }
    if (json) {
        auto text = JSON::pretty(reports.size() == 1 ? reports[0] : reports);
        out += (text ? *text : std::string("{}")) + "\n";
    }
    return ok ? 0 : 1;
}

int VerifyCommand::main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 2, argv + argc);
    std::string out;
    std::string err;
    int status = run(arguments, Directories::fromEnvironment(), Settings::compiled(), out, err);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    return status;
}

}  // namespace quillmeter
