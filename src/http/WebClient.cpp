#include "http/WebClient.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "http/Authority.h"
#include "net/Curl.h"
#include "platform/Cancellation.h"

namespace quillmeter {
namespace {

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The proxy variable curl reads for an https URL, in its order.
std::optional<std::string> environmentProxy() {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return std::string(value);
    }
    return std::nullopt;
}

// What one transfer collects: the body in memory or in a file, within the request's bound.
struct Sink {
    const WebRequest& request;
    const Cancellation* cancel;
    std::string body;
    WebRequest::Headers headers;
    int fd = -1;
    std::size_t received = 0;
    bool tooLarge = false;
    int writeError = 0;  // errno of a failed write to the file

    static size_t onWrite(char* data, size_t, size_t size, void* user) {
        auto& sink = *static_cast<Sink*>(user);
        if (size > sink.request.limit - sink.received) {
            sink.tooLarge = true;
            return CURL_WRITEFUNC_ERROR;
        }
        sink.received += size;
        if (sink.fd < 0) {
            sink.body.append(data, size);
            return size;
        }
        for (size_t done = 0; done < size;) {
            const ssize_t n = ::write(sink.fd, data + done, size - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                sink.writeError = errno;
                return CURL_WRITEFUNC_ERROR;
            }
            done += static_cast<size_t>(n);
        }
        return size;
    }

    // One header line; a status line starts a new block (RFC 9110 section 15.2: 1xx
    // responses come before the final one, and each redirect brings its own).
    static size_t onHeader(char* data, size_t, size_t size, void* user) {
        auto& sink = *static_cast<Sink*>(user);
        std::string_view line(data, size);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.rfind("HTTP/", 0) == 0) {
            sink.headers.clear();
            return size;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || sink.headers.size() >= 200) return size;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        sink.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        return size;
    }

    static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto& sink = *static_cast<Sink*>(user);
        return sink.cancel != nullptr && sink.cancel->cancelled() ? 1 : 0;
    }
};

bool isNetworkCode(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return true;
        default:
            return false;
    }
}

struct URLDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

void WebRequest::set(std::string_view name, std::string value) {
    std::erase_if(headers, [&](const auto& h) { return sameName(h.first, name); });
    headers.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string> WebRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (sameName(n, name)) return v;
    }
    return std::nullopt;
}

std::optional<std::string> WebResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (sameName(n, name)) return v;
    }
    return std::nullopt;
}

WebClient::WebClient() : WebClient(Options{}) {}

WebClient::WebClient(Options options) : options_(std::move(options)) {}

bool WebClient::isNetworkFailure(const Error& error) {
    return is(error, WebError::network);
}

std::optional<std::string> WebClient::httpsHost(std::string_view text) {
    std::unique_ptr<CURLU, URLDeleter> url(curl_url());
    if (!url || text.find_first_of(std::string_view("\0\r\n \t", 5)) != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string copy(text);
    if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* scheme = nullptr;
    char* host = nullptr;
    std::optional<std::string> result;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        std::string_view(scheme) == "https" && *host != '\0') {
        result = std::string(host);
    }
    curl_free(scheme);
    curl_free(host);
    return result;
}

bool WebClient::proxyIsOwnRelay(std::string_view proxy, std::uint16_t port) {
    std::unique_ptr<CURLU, URLDeleter> url(curl_url());
    if (!url) return false;
    const std::string text(proxy);
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(),
                     CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return false;
    }
    char* host = nullptr;
    char* portText = nullptr;
    bool own = false;
    if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(url.get(), CURLUPART_PORT, &portText, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        std::string_view name(host);
        if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
            name = name.substr(1, name.size() - 2);
        }
        own = std::string_view(portText) == std::to_string(port) && Authority::isHost(name) &&
              Authority::isLoopback(name);
    }
    curl_free(host);
    curl_free(portText);
    return own;
}

Result<WebResponse> WebClient::perform(const WebRequest& request,
                                       const Cancellation* cancel) const {
    if (cancel != nullptr && cancel->cancelled()) return fail(WebError::cancelled, "cancelled");
    char error[CURL_ERROR_SIZE] = {};
    Curl::Easy handle = Curl::https(request.url, error, request.timeout);
    if (!handle) return fail(WebError::other, "could not start an HTTPS request");
    CURL* c = handle.get();

    Sink sink{request, cancel, {}, {}};
    struct FileCloser {
        int& fd;
        ~FileCloser() {
            if (fd >= 0) ::close(fd);
        }
    } closer{sink.fd};
    if (request.file) {
        sink.fd = ::open(request.file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (sink.fd < 0) {
            return fail(WebError::other, request.file->string() + ": " + std::strerror(errno));
        }
    }

    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Sink::onWrite);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Sink::onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Sink::onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
    if (options_.trustedRoots) {
        curl_easy_setopt(c, CURLOPT_CAINFO, options_.trustedRoots->c_str());
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    Curl::List connectTo;
    for (const auto& entry : options_.connectTo)
        connectTo = Curl::append(std::move(connectTo), entry);
    if (connectTo) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connectTo.get());
    if (options_.ownProxyPort != 0) {
        if (auto proxy = environmentProxy();
            proxy && proxyIsOwnRelay(*proxy, options_.ownProxyPort)) {
            curl_easy_setopt(c, CURLOPT_PROXY, "");
        }
    }

    if (request.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
        if (request.method != "POST") {
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }
    Curl::List headers;
    for (const auto& [name, value] : request.headers) {
        const std::string line = name + ": " + value;
        headers = Curl::append(std::move(headers), line);
    }
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode code = curl_easy_perform(c);
    if (code == CURLE_ABORTED_BY_CALLBACK) return fail(WebError::cancelled, "cancelled");
    if (sink.tooLarge) {
        return fail(WebError::tooLarge, "the answer of " + request.url + " is larger than " +
                                            std::to_string(request.limit) + " bytes");
    }
    if (sink.writeError != 0) {
        return fail(WebError::other,
                    request.file->string() + ": " + std::strerror(sink.writeError));
    }
    if (code != CURLE_OK) {
        std::string text = error[0] != '\0' ? error : curl_easy_strerror(code);
        return fail(isNetworkCode(code) ? WebError::network : WebError::other, std::move(text));
    }
    WebResponse response;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(sink.body);
    response.headers = std::move(sink.headers);
    return response;
}

}  // namespace quillmeter
