#include "platform/Log.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace quillmeter {
namespace {

std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}

std::function<void(std::string_view)>& sink() {
    static std::function<void(std::string_view)> s;
    return s;
}

void writeSystem(std::string_view text) {
    static std::once_flag opened;
    std::call_once(opened, [] { openlog("quillmeter", LOG_PID, LOG_USER); });
    // Newlines would split one event over several log entries.
    std::string flat(text);
    for (char& c : flat) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    syslog(LOG_NOTICE, "%s", flat.c_str());
    if (isatty(STDERR_FILENO)) {
        flat.push_back('\n');
        // The terminal copy is a courtesy; the system log has the line.
        (void)!write(STDERR_FILENO, flat.data(), flat.size());
    }
}

}  // namespace

void Log::line(std::string_view text) {
    std::lock_guard lock(sinkMutex());
    if (sink()) {
        sink()(text);
        return;
    }
    writeSystem(text);
}

Log::Capture::Capture(std::function<void(std::string_view)> s) {
    std::lock_guard lock(sinkMutex());
    sink() = std::move(s);
}

Log::Capture::~Capture() {
    std::lock_guard lock(sinkMutex());
    sink() = nullptr;
}

}  // namespace quillmeter
