#include "app/PublishedText.h"

#include <langinfo.h>

#include "http/WebClient.h"

namespace quillmeter {

std::string PublishedText::after(const Result<void>& outcome, std::time_t now) {
    if (outcome.ok()) return "published " + timeOfDay(now);
    if (WebClient::isNetworkFailure(outcome.error())) return std::string(offline);
    return "publish failed: " + outcome.error().description;
}

std::string PublishedText::entering(std::string_view code) {
    return "enter " + std::string(code) + " at GitHub (copied)";
}

std::string PublishedText::connectTitle(std::string_view publishHost) {
    return "Publish your usage to " + std::string(publishHost) + "?";
}

std::string_view PublishedText::connectBody() {
    return "You'll sign in to GitHub and allow quillmeter to create gists. It creates one public "
           "gist holding this computer's key id, which proves the GitHub account vouches for "
           "this computer. The sign-in is then forgotten; no GitHub token is kept.\n\n"
           "After that, daily totals per model are published every hour they change. Never "
           "prompts, replies or times of day.";
}

std::string PublishedText::withoutSeconds(std::string_view format,
                                          std::string_view twelveHourFormat) {
    // Spell out the composite conversions first, so that the seconds show.
    std::string expanded;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size()) {
            const char c = format[i + 1];
            if (c == 'T') {
                expanded += "%H:%M:%S";
                ++i;
                continue;
            }
            if (c == 'r' && !twelveHourFormat.empty() &&
                twelveHourFormat.find("%r") == std::string_view::npos) {
                expanded += withoutSeconds(twelveHourFormat, {});
                ++i;
                continue;
            }
            expanded += format.substr(i, 2);
            ++i;
            continue;
        }
        expanded.push_back(format[i]);
    }
    // Drop "%S" with the separator before it (":" or "."), or with the text that follows it
    // up to the next conversion or blank (a unit such as "秒").
    std::string out;
    for (std::size_t i = 0; i < expanded.size(); ++i) {
        if (expanded.compare(i, 2, "%S") != 0) {
            out.push_back(expanded[i]);
            if (expanded[i] == '%' && i + 1 < expanded.size()) out.push_back(expanded[++i]);
            continue;
        }
        if (!out.empty() && (out.back() == ':' || out.back() == '.')) {
            out.pop_back();
        } else {
            while (i + 2 < expanded.size() && expanded[i + 2] != '%' && expanded[i + 2] != ' ') ++i;
        }
        ++i;
    }
    return out.empty() ? "%H:%M" : out;
}

std::string PublishedText::timeOfDay(std::time_t now) {
    std::tm local{};
    ::localtime_r(&now, &local);
    const std::string format = withoutSeconds(::nl_langinfo(T_FMT), ::nl_langinfo(T_FMT_AMPM));
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, format.c_str(), &local);
    if (n == 0) return "";
    std::string result(text, n);
    // A twelve-hour clock reads "2:05 PM", not "02:05 PM".
    if (format.starts_with("%I") && result.size() > 1 && result[0] == '0') result.erase(0, 1);
    return result;
}

}  // namespace quillmeter
