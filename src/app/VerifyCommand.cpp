#include "app/VerifyCommand.h"

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "history/HistoryImport.h"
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

}  // namespace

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
    in.summaryName = path.filename().string();
    auto text = readDocument(path);
    if (!text) {
        origin = path.string();
        in.summary = text.error();
        return in;
    }
    if (PublishedBody::looksLikeOne(*text)) {
        auto body = PublishedBody::parse(*text);
        if (!body) {
            origin = "published body " + path.string();
            in.summary = body.error();
            return in;
        }
        // The login and gist travel beside the signed summary, not under its signature.
        origin = std::string(publishedOrigin) + path.string() + " (login " + body->login +
                 ", gist " + body->gistId + ": not signed)";
        in.summary = std::move(body->published);
        return in;
    }
    origin = "summary " + path.string();
    in.summary = SignedSummary::parse(*text);
    return in;
}

int VerifyCommand::run(const std::vector<std::string>& arguments, const Directories& directories,
                       const Settings& settings, std::string& out, std::string& err) {
    bool json = false;
    std::optional<fs::path> path;
    for (const std::string& a : arguments) {
        if (a == "--json") {
            json = true;
        } else if (!a.empty() && a[0] == '-') {
            err += "usage: quillmeter verify [PATH] [--json]\n";
            return 2;
        } else if (path) {
            err += "usage: quillmeter verify [PATH] [--json]\n";
            return 2;
        } else {
            path = a;
        }
    }
    std::string origin;
    Verification::Input in = input(path.value_or(directories.data), origin);
    Verification result = Verification::run(in, settings.appIdentifier(), settings.attestationTag);
    if (json) {
        nlohmann::json doc = result.toJSON();
        doc["path"] = UTF8::repaired(origin);
        auto text = JSON::pretty(doc);
        out += (text ? *text : std::string("{}")) + "\n";
    } else {
        // The origin names the path and, for a published body, its unsigned login and gist:
        // escaped, so none of them can forge a line or a verdict.
        out += "Quillmeter verify: " + TerminalText::escaped(origin) + "\n";
        if (origin.starts_with(publishedOrigin)) out += std::string(signatureCovers) + "\n";
        out += result.text();
    }
    return result.ok() ? 0 : 1;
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
