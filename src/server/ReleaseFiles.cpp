#include "server/ReleaseFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>

namespace quillmeter {
namespace {

bool plainName(std::string_view name) {
    if (name.empty() || name.size() > 128 || name.front() == '.') return false;
    for (unsigned char c : name) {
        if (std::isalnum(c) == 0 && c != '.' && c != '-' && c != '_' && c != '+') return false;
    }
    return true;
}

std::optional<std::string> contentType(std::string_view name) {
    if (name == "latest.json") return "application/json";
    if (name == "CHANGELOG.txt") return "text/plain; charset=utf-8";
    if (name.size() > 4 && name.substr(name.size() - 4) == ".zip") return "application/zip";
    return std::nullopt;
}

std::optional<std::uint64_t> decimal(std::string_view text) {
    std::uint64_t n = 0;
    if (text.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

}  // namespace

ReleaseFiles::ReleaseFiles(std::filesystem::path folder)
    : folder_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

ReleaseFiles::~ReleaseFiles() {
    if (folder_ >= 0) ::close(folder_);
}

ReleaseFiles::Range ReleaseFiles::range(std::string_view header, std::uint64_t size) {
    Range whole;
    constexpr std::string_view unit = "bytes=";
    if (header.substr(0, unit.size()) != unit) return whole;
    std::string_view spec = header.substr(unit.size());
    if (spec.find(',') != std::string_view::npos) return whole;
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return whole;
    auto first = decimal(spec.substr(0, dash));
    auto last = decimal(spec.substr(dash + 1));
    if ((dash > 0 && !first) || (dash + 1 < spec.size() && !last)) return whole;
    Range r;
    r.kind = Range::Kind::part;
    if (dash == 0) {
        // "-n": the last n bytes.
        if (!last) return whole;
        if (*last == 0 || size == 0) return {Range::Kind::unsatisfiable, 0, 0};
        r.first = size - std::min(*last, size);
        r.last = size - 1;
        return r;
    }
    if (last && *last < *first) return whole;  // not valid: ignored
    if (*first >= size) return {Range::Kind::unsatisfiable, 0, 0};
    r.first = *first;
    r.last = last ? std::min(*last, size - 1) : size - 1;
    return r;
}

ServerResponse ReleaseFiles::serve(std::string_view name, const ServerRequest& request) const {
    auto type = contentType(name);
    if (folder_ < 0 || !plainName(name) || !type) return ServerResponse::text(404, "not found\n");
    const std::string file(name);
    const int fd = ::openat(folder_, file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return ServerResponse::text(404, "not found\n");
    ServerResponse response;
    response.fd = fd;  // closed with the response
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return ServerResponse::text(404, "not found\n");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    char tag[64];
    std::snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ULL +
                      static_cast<unsigned long long>(st.st_mtim.tv_nsec));
    response.contentType = *type;
    response.headers = {
        {"ETag", tag},
        {"Accept-Ranges", "bytes"},
        {"Cache-Control", *type == "application/zip" ? "public, max-age=3600" : "no-cache"}};
    if (auto match = request.header("if-none-match"); match && *match == tag) {
        ServerResponse notModified;
        notModified.status = 304;
        notModified.headers = std::move(response.headers);
        notModified.contentType = *type;
        return notModified;
    }
    response.length = size;
    if (auto header = request.header("range")) {
        Range r = range(*header, size);
        if (r.kind == Range::Kind::unsatisfiable) {
            ServerResponse refused = ServerResponse::text(416, "");
            refused.headers = {{"Content-Range", "bytes */" + std::to_string(size)}};
            return refused;
        }
        if (r.kind == Range::Kind::part) {
            response.status = 206;
            response.offset = r.first;
            response.length = r.last - r.first + 1;
            response.headers.emplace_back("Content-Range", "bytes " + std::to_string(r.first) +
                                                               "-" + std::to_string(r.last) + "/" +
                                                               std::to_string(size));
        }
    }
    return response;
}

}  // namespace quillmeter
