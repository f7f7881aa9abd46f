#include "relay/Upstream.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>

#include "http/HTTPText.h"
#include "net/Anchors.h"
#include "net/Curl.h"
#include "platform/Log.h"
#include "platform/UTF8.h"
#include "usage/ResponseUsage.h"

namespace quillmeter {

namespace {

constexpr long kRequestIdleSeconds = 60;
constexpr long kReadBufferSize = 64 * 1024;

// The route path with the bytes that may not appear in a URL percent-encoded (RFC 3986
// section 2.1); existing escapes are kept as they are.
std::string urlPath(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7F ||
            std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos) {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

const std::string* find(const Upstream::Headers& headers, std::string_view lowerName) {
    for (const auto& [name, value] : headers) {
        if (HTTPText::equalsIgnoringCase(name, lowerName)) return &value;
    }
    return nullptr;
}

}  // namespace

// The state of one running transfer, touched only by its thread.
struct Upstream::Transfer {
    Upstream* owner = nullptr;
    // The lists are declared first so that they outlive the handle that points at them.
    Curl::List requestHeaders;
    Curl::List connectTo;
    Curl::Easy curl;
    std::shared_ptr<const Anchors> anchors;
    char error[CURL_ERROR_SIZE] = {};

    // The sockets libcurl asks to be watched (CURL_POLL_IN, _OUT or _INOUT each), and when
    // it next wants to be called without a socket event.
    std::vector<std::pair<curl_socket_t, int>> sockets;
    std::optional<std::chrono::steady_clock::time_point> timer;
    // The TLS records read from the server so far.
    std::uint64_t records = 0;

    int status = 0;
    Headers headers;            // the current header block, unfiltered
    bool receiverFull = false;  // onChunk asked for a pause and resume() has not come yet
    bool paused = false;        // libcurl holds the body back until it is unpaused
    bool headDelivered = false;
    ResponseUsage usage;
    std::string callbackFailure;  // set when a callback threw; the transfer is then aborted

    // Runs a callback; an exception from it aborts the transfer instead of unwinding through
    // libcurl's C frames.
    template <typename F>
    bool guarded(F&& f) {
        try {
            f();
            return true;
        } catch (const std::exception& e) {
            callbackFailure = std::string("callback failed: ") + e.what();
        } catch (...) {
            callbackFailure = "callback failed";
        }
        return false;
    }

    bool deliverHead() {
        headDelivered = true;
        const std::string* type = find(headers, "content-type");
        usage = ResponseUsage(type != nullptr && ResponseUsage::isEventStream(*type));
        Headers list;
        list.reserve(headers.size());
        for (const auto& h : headers) {
            if (!responseDrop().contains(HTTPText::lower(h.first))) list.push_back(h);
        }
        return guarded([&] {
            if (owner->onHead) owner->onHead(status, std::move(list));
        });
    }

    // One line of a response head (RFC 9112 section 2.1). Each status line starts a new block,
    // so the heads of 1xx interim responses are forgotten; the final block's empty line
    // delivers the head. Lines after that (trailers) are ignored.
    bool headerLine(std::string_view line) {
        if (headDelivered) return true;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            headers.clear();
            status = 0;
            std::size_t space = line.find(' ');
            if (space != std::string_view::npos) {
                std::string_view code = line.substr(space + 1, 3);
                if (code.size() == 3 && std::all_of(code.begin(), code.end(),
                                                    [](char c) { return c >= '0' && c <= '9'; })) {
                    status = std::stoi(std::string(code));
                }
            }
            return true;
        }
        if (line.empty()) return status >= 200 ? deliverHead() : true;
        if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
            // An obsolete folded continuation of the previous value (RFC 9112 section 5.2).
            headers.back().second += ' ';
            headers.back().second += HTTPText::trimmed(line);
            return true;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return true;
        headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(HTTPText::trimmed(line.substr(colon + 1))));
        return true;
    }

    bool body(std::string_view piece) {
        if (!headDelivered && !deliverHead()) return false;
        bool more = true;
        if (!guarded([&] {
                if (owner->onChunk) more = owner->onChunk(piece);
            })) {
            return false;
        }
        receiverFull = !more;
        // Only a status-200 response is counted, so no other body is kept.
        if (owner->route_.records && status == 200) usage.feed(piece);
        return true;
    }

    std::optional<Record> record() const {
        if (!owner->route_.records || !headDelivered || status != 200) return std::nullopt;
        auto header = [&](std::string_view name) -> std::optional<std::string_view> {
            const std::string* value = find(headers, name);
            if (value == nullptr) return std::nullopt;
            return *value;
        };
        return usage.record(header("request-id"), header("date"));
    }

    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        return self->headerLine(std::string_view(data, size * count)) ? size * count : 0;
    }

    // A piece offered while the receiver is full is not taken: libcurl keeps it and offers
    // it again once unpaused, so nothing is handed on or counted twice.
    static std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        if (self->receiverFull && !self->owner->resumed_.exchange(false)) {
            self->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        self->receiverFull = false;
        return self->body(std::string_view(data, size * count)) ? size * count : 0;
    }

    static int onSocket(CURL*, curl_socket_t socket, int what, void* user, void*) {
        auto& list = static_cast<Transfer*>(user)->sockets;
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const auto& entry) { return entry.first == socket; });
        if (what == CURL_POLL_REMOVE) {
            if (it != list.end()) list.erase(it);
        } else if (it != list.end()) {
            it->second = what;
        } else {
            list.emplace_back(socket, what);
        }
        return 0;
    }

    static int onTimer(CURLM*, long milliseconds, void* user) {
        auto* self = static_cast<Transfer*>(user);
        if (milliseconds < 0) {
            self->timer.reset();
        } else {
            self->timer =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        }
        return 0;
    }

    // Counts the records read: OpenSSL reports each record's header as it takes it.
    static void onTLSMessage(int written, int, int type, const void*, std::size_t, SSL*,
                             void* user) {
        if (written == 0 && type == SSL3_RT_HEADER) ++static_cast<Transfer*>(user)->records;
    }

    // Whether the TLS library holds bytes it has already read from the socket. It reads
    // ahead, up to several records at a time, so the socket may have nothing left to say
    // while whole records wait here.
    bool buffered() const {
        curl_tlssessioninfo* info = nullptr;
        if (curl_easy_getinfo(curl.get(), CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK ||
            info == nullptr || info->backend != CURLSSLBACKEND_OPENSSL ||
            info->internals == nullptr) {
            return false;
        }
        return SSL_has_pending(static_cast<SSL*>(info->internals)) == 1;
    }

    // Replaces the whole certificate store by the anchors, so that neither the system's CA
    // file nor its CA folder is ever consulted.
    static CURLcode onSSLContext(CURL*, void* context, void* user) {
        auto* self = static_cast<Transfer*>(user);
        X509_STORE* store = self->anchors->newStore();
        if (store == nullptr) return CURLE_SSL_CERTPROBLEM;
        auto* ctx = static_cast<SSL_CTX*>(context);
        SSL_CTX_set_cert_store(ctx, store);
        // One read from the socket takes up to four full records instead of a record's header
        // and then its body; `perform` takes the records read ahead (see `buffered`).
        SSL_CTX_set_read_ahead(ctx, 1);
        SSL_CTX_set_default_read_buffer_len(ctx, kReadBufferSize);
        SSL_CTX_set_msg_callback(ctx, &Transfer::onTLSMessage);
        SSL_CTX_set_msg_callback_arg(ctx, self);
        return CURLE_OK;
    }
};

const std::set<std::string, std::less<>>& Upstream::hopByHop() {
    static const std::set<std::string, std::less<>> names{"host",
                                                          "content-length",
                                                          "connection",
                                                          "keep-alive",
                                                          "transfer-encoding",
                                                          "accept-encoding",
                                                          "proxy-connection",
                                                          "upgrade",
                                                          "te",
                                                          "trailer"};
    return names;
}

const std::set<std::string, std::less<>>& Upstream::responseDrop() {
    static const std::set<std::string, std::less<>> names = [] {
        auto all = hopByHop();
        all.insert("content-encoding");
        return all;
    }();
    return names;
}

std::shared_ptr<Upstream> Upstream::create(const Settings& settings, std::string method,
                                           Route route, Headers headers, std::string body) {
    return std::make_shared<Upstream>(Passkey{}, settings, std::move(method), std::move(route),
                                      std::move(headers), std::move(body));
}

Upstream::Upstream(Passkey, const Settings& settings, std::string method, Route route,
                   Headers headers, std::string body)
    : resources_(settings.resources),
      port_(settings.upstreamPort),
      address_(settings.upstreamAddress),
      method_(std::move(method)),
      route_(std::move(route)),
      headers_(std::move(headers)),
      body_(std::move(body)) {}

Upstream::~Upstream() {
    cancel();
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) ::close(wake_);
}

void Upstream::start() {
    if (thread_.joinable() || wake_ >= 0) return;
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::string failure = wake_ < 0 ? "cannot create a transfer" : "";
    if (failure.empty()) {
        try {
            thread_ = std::thread([this] { run(); });
            return;
        } catch (const std::system_error& e) {
            failure = e.what();
        }
    }
    Log::line("quillmeter upstream: " + failure);
    if (onEnd) onEnd(false);
    onHead = nullptr;
    onChunk = nullptr;
    onEnd = nullptr;
    onRecord = nullptr;
}

void Upstream::wake() {
    const std::uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

void Upstream::resume() {
    resumed_.store(true);
    wake();
}

void Upstream::cancel() {
    cancelled_.store(true);
    wake();
}

void Upstream::run() {
    // Named so that the transfers stand apart from the relay's queue in process listings.
    pthread_setname_np(pthread_self(), "quillmeter.up");
    transfer_ = std::make_unique<Transfer>();
    Transfer& t = *transfer_;
    t.owner = this;
    std::string failure = refusal();
    if (failure.empty()) failure = configure(t);
    if (failure.empty()) failure = perform(t);
    finish(t, failure);
    transfer_.reset();
}

// Why this transfer must not be made at all; empty when it may.
std::string Upstream::refusal() const {
    const auto& hosts = Route::hosts();
    if (std::find(hosts.begin(), hosts.end(), route_.host) == hosts.end()) {
        return "refusing host " + route_.host;
    }
    if (!HTTPText::isToken(method_)) return "refusing method " + UTF8::repaired(method_);
    return {};
}

// The connection: https only, pinned to the anchors, never through a proxy, with the idle
// limits. Answers the failure, if any.
std::string Upstream::configure(Transfer& t) {
    auto anchors = Anchors::shared(resources_);
    if (!anchors) return anchors.error().description;
    t.anchors = *anchors;

    // Both idle limits: no connection within 60 s, or less than one byte a second for 60 s,
    // ends the transfer. A transfer paused for a slow client is not measured.
    t.curl = Curl::https("https://" + route_.host + urlPath(route_.path), t.error,
                         std::chrono::seconds(kRequestIdleSeconds));
    if (!t.curl) return "cannot create a transfer";
    CURL* c = t.curl.get();
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Quillmeter's own traffic never goes through a proxy from the environment, least of all
    // through itself.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Larger reads mean fewer, larger pieces for the client and the usage parser; a read never
    // waits for the buffer to fill, so events are not delayed.
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReadBufferSize);
    // Debian's libcurl adds the system CA folder even beside an explicit bundle: take both
    // away and pin through the SSL context instead.
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onSSLContext);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &t);
    if (port_ != 443 || !address_.empty()) {
        // Test seam: reach the upstream hosts elsewhere while keeping their names for SNI, the
        // host name check and the Host header.
        std::string to = "::" + address_ + ":" + std::to_string(port_);
        t.connectTo = Curl::append(nullptr, to);
        curl_easy_setopt(c, CURLOPT_CONNECT_TO, t.connectTo.get());
    }
    // The client negotiates compression itself and delivers the body decoded.
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");

    setRequest(t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    return {};
}

// The method, the body and the client's headers, as the server is to receive them.
void Upstream::setRequest(Transfer& t) {
    CURL* c = t.curl.get();
    if (method_ == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method_ != "GET" || !body_.empty()) {
        if (!body_.empty()) {
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, body_.data());
        }
        if (method_ != "POST" || body_.empty()) {
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_.c_str());
        }
    }

    bool hasContentType = false;
    bool hasExpect = false;
    for (const auto& [name, value] : headers_) {
        std::string key = HTTPText::lower(name);
        if (hopByHop().contains(key) || !HTTPText::isToken(name) ||
            !HTTPText::isFieldValue(value)) {
            continue;
        }
        hasContentType = hasContentType || key == "content-type";
        hasExpect = hasExpect || key == "expect";
        // "Name;" is libcurl's way to send a header with an empty value; "Name:" would remove
        // it.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        t.requestHeaders = Curl::append(std::move(t.requestHeaders), line);
    }
    // Headers libcurl would add on its own to a body: none that the client did not send.
    if (!hasContentType)
        t.requestHeaders = Curl::append(std::move(t.requestHeaders), "Content-Type:");
    if (!hasExpect) t.requestHeaders = Curl::append(std::move(t.requestHeaders), "Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, t.requestHeaders.get());
}

// Runs the transfer to its end on this thread, waking for its sockets, its timer, `resume()`
// and `cancel()` (libcurl's socket interface). Answers the failure, if any.
std::string Upstream::perform(Transfer& t) {
    // Lives only as long as this call, so that its callbacks never outlive `t`.
    Curl::Multi owned(curl_multi_init());
    if (!owned) return "cannot create a transfer";
    CURLM* multi = owned.get();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Transfer::onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &t);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Transfer::onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, &t);
    if (curl_multi_add_handle(multi, t.curl.get()) != CURLM_OK) return "cannot start the transfer";
    std::optional<CURLcode> result;
    std::string failure;
    int running = 1;
    // One call into libcurl for `socket` (or its timer); true when it took a TLS record.
    auto act = [&](curl_socket_t socket, int events) {
        const std::uint64_t before = t.records;
        const CURLMcode code = curl_multi_socket_action(multi, socket, events, &running);
        if (code != CURLM_OK) failure = curl_multi_strerror(code);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE) result = message->data.result;
        }
        return t.records != before;
    };
    // The socket libcurl reads the response from, where records read ahead came from.
    auto reading = [&] {
        for (const auto& [socket, what] : t.sockets) {
            if (what & CURL_POLL_IN) return socket;
        }
        return CURL_SOCKET_BAD;
    };
    bool moved = false;  // the last call took a record: more may wait, read ahead
    std::vector<pollfd> watched;
    while (!result && failure.empty()) {
        if (cancelled_.load()) break;
        if (t.paused && resumed_.exchange(false)) {
            t.paused = false;
            t.receiverFull = false;
            // May hand the piece held back to the write callback right here.
            curl_easy_pause(t.curl.get(), CURLPAUSE_CONT);
            moved = true;
        }
        if (running == 0 && !t.paused) {
            result = CURLE_OK;
            break;
        }
        // Records already read ahead are taken without waiting for the socket, for as long as
        // each call takes one; one that does not means only part of a record is here, and the
        // rest comes through the socket.
        if (moved && !t.paused && t.buffered()) {
            if (const curl_socket_t socket = reading(); socket != CURL_SOCKET_BAD) {
                moved = act(socket, CURL_CSELECT_IN);
                continue;
            }
        }
        moved = false;

        watched.clear();
        watched.push_back({wake_, POLLIN, 0});
        if (!t.paused) {
            for (const auto& [socket, what] : t.sockets) {
                short events = 0;
                if (what & CURL_POLL_IN) events |= POLLIN;
                if (what & CURL_POLL_OUT) events |= POLLOUT;
                watched.push_back({socket, events, 0});
            }
        }
        int timeout = -1;
        if (t.timer) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                *t.timer - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
        }
        if (::poll(watched.data(), watched.size(), timeout) < 0 && errno != EINTR) {
            failure = "cannot wait for the transfer's socket";
            break;
        }
        if (watched[0].revents != 0) {
            std::uint64_t count = 0;
            (void)!::read(wake_, &count, sizeof count);
        }
        for (std::size_t i = 1; i < watched.size() && !result && failure.empty(); ++i) {
            const short revents = watched[i].revents;
            if (revents == 0) continue;
            int events = 0;
            if (revents & (POLLIN | POLLHUP)) events |= CURL_CSELECT_IN;
            if (revents & POLLOUT) events |= CURL_CSELECT_OUT;
            if (revents & (POLLERR | POLLNVAL)) events |= CURL_CSELECT_ERR;
            moved = act(watched[i].fd, events) || moved;
        }
        if (!result && failure.empty() && t.timer && std::chrono::steady_clock::now() >= *t.timer) {
            t.timer.reset();
            moved = act(CURL_SOCKET_TIMEOUT, 0) || moved;
        }
    }
    curl_multi_remove_handle(multi, t.curl.get());
    if (!failure.empty()) return failure;
    if (!result) return "cancelled";
    if (!t.callbackFailure.empty()) return t.callbackFailure;
    if (*result != CURLE_OK) return t.error[0] != '\0' ? t.error : curl_easy_strerror(*result);
    if (!t.headDelivered) return "the response ended inside its head";
    return {};
}

// Reports the outcome: the record of a counted response, then the end. The connection goes
// first, so that once onEnd has run nothing of the transfer is left working. A response is
// counted when it ended cleanly, or, however it ended, once its event stream has delivered
// its final usage event: what follows that event carries no usage, so a connection lost
// after it loses no count.
void Upstream::finish(Transfer& t, const std::string& failure) {
    if (!failure.empty()) Log::line("quillmeter upstream: " + failure);
    std::optional<Record> record;
    if (failure.empty() || t.usage.streamEnded()) record = t.record();
    t.curl.reset();
    if (record) {
        t.guarded([&] {
            if (onRecord) onRecord(std::move(*record));
        });
    }
    t.guarded([&] {
        if (onEnd) onEnd(failure.empty());
    });
    onHead = nullptr;
    onChunk = nullptr;
    onEnd = nullptr;
    onRecord = nullptr;
}

}  // namespace quillmeter
