#include "server/Pages.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "server/HTML.h"

namespace quillmeter {
namespace {

std::int64_t add(std::int64_t a, std::int64_t b) {
    return Usage::saturatingAdd(a, b);
}

std::string number(std::int64_t n) {
    // Thousands separated by a thin space, readable at a glance.
    std::string digits = std::to_string(n);
    std::string out;
    const std::size_t start = digits[0] == '-' ? 1 : 0;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > start && (digits.size() - i) % 3 == 0) out += "&#8201;";
        out.push_back(digits[i]);
    }
    return out;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's civil-date
// algorithms). Plain arithmetic: the C library's time functions consult the time zone, and
// under several threads contend on its lock and re-read the environment on every call.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::string civilFromDays(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
    char text[48];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
    return text;
}

// Seconds since the epoch of a "yyyy-MM-dd" day's start; 0 for anything else.
std::int64_t epochOf(const std::string& day) {
    if (day.size() != 10 || day[4] != '-' || day[7] != '-') return 0;
    auto digits = [&](std::size_t from, std::size_t count) {
        unsigned n = 0;
        for (std::size_t i = from; i < from + count; ++i) {
            if (day[i] < '0' || day[i] > '9') return -1;
            n = n * 10 + static_cast<unsigned>(day[i] - '0');
        }
        return static_cast<int>(n);
    };
    const int y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
    if (y < 0 || m < 1 || m > 12 || d < 1 || d > 31) return 0;
    return daysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) * 86400;
}

const char* const kColours[] = {"#2f6fb0", "#e07b39", "#3a9d5d", "#c2457a",
                                "#7a5cc2", "#b59a2d", "#2aa0a8", "#8c6d5a"};
constexpr std::size_t kModelsShown = 8;

std::string head(const std::string& title) {
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>" +
           title +
           "</title><style>"
           "body{font-family:system-ui,sans-serif;max-width:60rem;margin:2rem auto;padding:0 1rem;"
           "color:#1d232a}"
           "table{border-collapse:collapse;margin:1rem 0}td,th{padding:.25rem .75rem;"
           "border-bottom:1px solid #dde}td.n{text-align:right;font-variant-numeric:tabular-nums}"
           ".totals{display:flex;gap:2rem;flex-wrap:wrap}.totals div{font-size:1.4rem}"
           ".totals small{display:block;font-size:.8rem;color:#667}"
           "code,pre{background:#f3f4f6;padding:.1rem .3rem}pre{padding:.75rem;overflow-x:auto}"
           "</style></head><body>\n";
}

const char* const kFoot = "</body></html>\n";

}  // namespace

std::int64_t Pages::tokens(const Usage& u) {
    return add(add(u.inputTokens, u.outputTokens),
               add(u.cacheReadInputTokens, u.cacheCreationInputTokens));
}

std::string Pages::shortCount(std::int64_t n) {
    const struct {
        double scale;
        const char* suffix;
    } units[] = {{1e12, "T"}, {1e9, "B"}, {1e6, "M"}, {1e3, "k"}};
    for (const auto& u : units) {
        if (static_cast<double>(n) >= u.scale) {
            char text[32];
            const double v = static_cast<double>(n) / u.scale;
            std::snprintf(text, sizeof text, v < 100 ? "%.1f%s" : "%.0f%s", v, u.suffix);
            return text;
        }
    }
    return std::to_string(n);
}

std::string Pages::day(std::int64_t seconds, int offset) {
    std::int64_t days = seconds / 86400 - (seconds % 86400 < 0 ? 1 : 0);
    return civilFromDays(days + offset);
}

std::string Pages::chart(const std::vector<Store::DayTotal>& days, const std::string& today,
                         int span) {
    const std::int64_t end = epochOf(today);
    const std::string first = day(end, -(span - 1));
    // The models by their tokens in the window, the most first; past eight, one "other".
    std::map<std::string, std::int64_t> perModel;
    for (const auto& d : days) {
        if (d.day >= first && d.day <= today)
            perModel[d.model] = add(perModel[d.model], tokens(d.usage));
    }
    std::vector<std::pair<std::string, std::int64_t>> models(perModel.begin(), perModel.end());
    std::stable_sort(models.begin(), models.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::map<std::string, std::size_t> slot;
    for (std::size_t i = 0; i < models.size(); ++i)
        slot[models[i].first] = std::min(i, kModelsShown);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < std::min(models.size(), kModelsShown); ++i)
        names.push_back(models[i].first);
    if (models.size() > kModelsShown) names.push_back("other models");

    // Per day, per slot.
    std::vector<std::vector<std::int64_t>> bars(static_cast<std::size_t>(span),
                                                std::vector<std::int64_t>(names.size(), 0));
    for (const auto& d : days) {
        if (d.day < first || d.day > today) continue;
        const auto index = (epochOf(d.day) - epochOf(first)) / 86400;
        if (index < 0 || index >= span) continue;
        auto& cell = bars[static_cast<std::size_t>(index)][slot[d.model]];
        cell = add(cell, tokens(d.usage));
    }
    std::int64_t highest = 1;
    for (const auto& bar : bars) {
        std::int64_t total = 0;
        for (std::int64_t v : bar) total = add(total, v);
        highest = std::max(highest, total);
    }

    constexpr int kWidth = 900, kHeight = 240, kLeft = 50, kTop = 10, kPlot = 200;
    const double column = static_cast<double>(kWidth - kLeft - 10) / span;
    std::string svg = "<svg id=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                      std::to_string(kWidth) + " " +
                      std::to_string(kHeight + 22 * ((names.size() + 3) / 4)) +
                      "\" role=\"img\" aria-label=\"Daily tokens per model over the last " +
                      std::to_string(span) + " days\" font-family=\"sans-serif\" font-size=\"12\">";
    svg += "<line x1=\"" + std::to_string(kLeft) + "\" y1=\"" + std::to_string(kTop + kPlot) +
           "\" x2=\"" + std::to_string(kWidth - 10) + "\" y2=\"" + std::to_string(kTop + kPlot) +
           "\" stroke=\"#889\"/>";
    svg += "<text x=\"" + std::to_string(kLeft - 6) + "\" y=\"" + std::to_string(kTop + 10) +
           "\" text-anchor=\"end\">" + shortCount(highest) + "</text>";
    svg += "<text x=\"" + std::to_string(kLeft - 6) + "\" y=\"" + std::to_string(kTop + kPlot) +
           "\" text-anchor=\"end\">0</text>";
    char number[32];
    for (int i = 0; i < span; ++i) {
        double y = kTop + kPlot;
        const std::string date = day(end, i - (span - 1));
        for (std::size_t m = 0; m < names.size(); ++m) {
            const std::int64_t v = bars[static_cast<std::size_t>(i)][m];
            if (v <= 0) continue;
            const double h = static_cast<double>(v) / static_cast<double>(highest) * kPlot;
            y -= h;
            std::snprintf(number, sizeof number, "%.2f", kLeft + i * column + 0.5);
            svg += "<rect x=\"" + std::string(number);
            std::snprintf(number, sizeof number, "%.2f", y);
            svg += "\" y=\"" + std::string(number);
            std::snprintf(number, sizeof number, "%.2f", std::max(1.0, column - 1));
            svg += "\" width=\"" + std::string(number);
            std::snprintf(number, sizeof number, "%.2f", h);
            svg += "\" height=\"" + std::string(number) + "\" fill=\"" +
                   kColours[m % std::size(kColours)] + "\"><title>" + date + " " +
                   HTML::escape(names[m]) + ": " + std::to_string(v) + " tokens</title></rect>";
        }
    }
    svg += "<text x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(kTop + kPlot + 16) +
           "\">" + first + "</text>";
    svg += "<text x=\"" + std::to_string(kWidth - 10) + "\" y=\"" +
           std::to_string(kTop + kPlot + 16) + "\" text-anchor=\"end\">" + today + "</text>";
    for (std::size_t m = 0; m < names.size(); ++m) {
        const int x = kLeft + static_cast<int>(m % 4) * 210;
        const int y = kHeight + static_cast<int>(m / 4) * 22;
        svg += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y - 10) +
               "\" width=\"12\" height=\"12\" fill=\"" + kColours[m % std::size(kColours)] +
               "\"/><text x=\"" + std::to_string(x + 18) + "\" y=\"" + std::to_string(y) + "\">" +
               HTML::escape(names[m].substr(0, 32)) + "</text>";
    }
    if (names.empty()) {
        svg += "<text x=\"" + std::to_string(kWidth / 2) + "\" y=\"" + std::to_string(kTop + 100) +
               "\" text-anchor=\"middle\" fill=\"#667\">No usage in these days</text>";
    }
    svg += "</svg>";
    return svg;
}

std::string Pages::user(const User& page) {
    const std::string login = HTML::escape(page.login);
    const std::string url = HTML::escape(page.publicURL + page.login);
    const std::int64_t now = epochOf(page.today);
    struct Span {
        const char* label;
        std::string since;
        std::int64_t total = 0;
    } spans[] = {{"today", page.today},
                 {"7 days", day(now, -6)},
                 {"30 days", day(now, -29)},
                 {"all time", ""}};
    for (const auto& d : page.days) {
        for (auto& s : spans) {
            if (d.day >= s.since && d.day <= page.today) s.total = add(s.total, tokens(d.usage));
        }
    }
    std::string html = head(login + " · AI token usage");
    html += "<h1>" + login + "</h1>\n<p>AI coding tokens counted and signed on " +
            std::to_string(page.devices.size()) +
            (page.devices.size() == 1 ? " device" : " devices") +
            " by Quillmeter, as published.</p>\n<section class=\"totals\" id=\"totals\">";
    for (const auto& s : spans) {
        html += "<div><small>" + std::string(s.label) + "</small>" + number(s.total) + "</div>";
    }
    html += "</section>\n<h2>Daily tokens per model, last 90 days</h2>\n";
    html += chart(page.days, page.today);

    html +=
        "\n<h2>Per day and model</h2>\n<table id=\"days\"><thead><tr><th>Day</th>"
        "<th>Model</th><th>Input</th><th>Output</th><th>Cache read</th><th>Cache write</th>"
        "</tr></thead><tbody>";
    const std::string first = day(now, -89);
    for (auto it = page.days.rbegin(); it != page.days.rend(); ++it) {
        if (it->day < first || it->day > page.today) continue;
        html += "<tr><td>" + HTML::escape(it->day) + "</td><td>" + HTML::escape(it->model) +
                "</td><td class=\"n\">" + number(it->usage.inputTokens) + "</td><td class=\"n\">" +
                number(it->usage.outputTokens) + "</td><td class=\"n\">" +
                number(it->usage.cacheReadInputTokens) + "</td><td class=\"n\">" +
                number(it->usage.cacheCreationInputTokens) + "</td></tr>";
    }
    html +=
        "</tbody></table>\n<h2>Devices</h2>\n<table id=\"devices\"><thead><tr><th>Key id</th>"
        "<th>Key</th><th>First published</th><th>Last published</th></tr></thead>"
        "<tbody>";
    for (const auto& d : page.devices) {
        // A device that stopped publishing before another of the login began was replaced by
        // it (a new key on the same computer, or a new computer): its days stay counted once.
        const bool earlier =
            std::any_of(page.devices.begin(), page.devices.end(),
                        [&](const Store::Device& e) { return e.firstPublish > d.lastPublish; });
        html += "<tr><td><code>" + HTML::escape(d.keyId) + "</code>" +
                (earlier ? " <small class=\"earlier\">earlier device</small>" : "") + "</td><td>" +
                HTML::escape(Store::kindLabel(d.attestationKind)) + "</td><td>" +
                day(d.firstPublish) + "</td><td>" + day(d.lastPublish) + "</td></tr>";
    }
    html +=
        "</tbody></table>\n<h2>Check it yourself</h2>\n<p>Every device signs each count "
        "with its own key, and the gist of this GitHub account names that key. Fetch the "
        "summaries exactly as they were published and verify them with Quillmeter:</p>\n"
        "<pre>curl -so " +
        login + ".json " + url + ".json\nquillmeter verify " + login + ".json</pre>\n";
    html += kFoot;
    return html;
}

std::string Pages::index(const std::string& publicURL, const std::vector<Store::Leader>& leaders) {
    std::string html = head("Quillmeter · published AI token usage");
    html +=
        "<h1>Quillmeter</h1>\n<p>This server keeps the AI coding token counts that "
        "Quillmeter users publish: every count signed on the device it was seen on, each "
        "device's key vouched for by a GitHub account. Each user has a page at <code>" +
        HTML::escape(publicURL) + "<i>login</i></code>.</p>\n<h2>Most tokens, last 30 days</h2>\n";
    if (leaders.empty()) {
        html += "<p>Nothing published yet.</p>\n";
    } else {
        html +=
            "<table id=\"leaders\"><thead><tr><th>Login</th><th>Tokens</th></tr></thead>"
            "<tbody>";
        for (const auto& l : leaders) {
            html += "<tr><td><a href=\"" + HTML::escape(publicURL + l.login) + "\">" +
                    HTML::escape(l.login) + "</a></td><td class=\"n\">" + number(l.tokens) +
                    "</td></tr>";
        }
        html += "</tbody></table>\n";
    }
    html += kFoot;
    return html;
}

std::string Pages::notFound(const std::string& publicURL) {
    return head("Not found") +
           "<h1>Not found</h1>\n<p>Nothing has been published here. <a href=\"" +
           HTML::escape(publicURL) + "\">Back to the start</a>.</p>\n" + kFoot;
}

std::string Pages::badge(std::int64_t tokensThisMonth) {
    const std::string label = "AI tokens";
    const std::string value = shortCount(tokensThisMonth) + " this month";
    // About 7 pixels a character at 11 px Verdana, as badges are usually drawn.
    const int left = 10 + static_cast<int>(label.size()) * 7;
    const int right = 10 + static_cast<int>(value.size()) * 7;
    const std::string l = std::to_string(left), r = std::to_string(right),
                      w = std::to_string(left + right);
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w +
           "\" height=\"20\" role=\"img\" aria-label=\"" + label + ": " + value + "\"><title>" +
           label + ": " + value + "</title><rect width=\"" + l +
           "\" height=\"20\" fill=\"#555\"/><rect x=\"" + l + "\" width=\"" + r +
           "\" height=\"20\" fill=\"#2f6fb0\"/><g fill=\"#fff\" font-family=\"Verdana,sans-serif\" "
           "font-size=\"11\"><text x=\"" +
           std::to_string(left / 2) + "\" y=\"14\" text-anchor=\"middle\">" + label +
           "</text><text x=\"" + std::to_string(left + right / 2) +
           "\" y=\"14\" text-anchor=\"middle\">" + value + "</text></g></svg>\n";
}

}  // namespace quillmeter
