#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "http/Route.h"
#include "platform/Settings.h"
#include "usage/Record.h"

namespace quillmeter {

class Anchors;

// Carries one relayed request to its upstream host over HTTPS (libcurl) and hands the response
// back piece by piece, as it arrives. On a counted route (`Route::records`) it also reads the
// usage out of a status-200 response (an event stream incrementally, any other body whole) and
// yields one Record when the transfer has ended cleanly, or, for an event stream, once its
// final usage event has been read, however the transfer ends afterwards.
//
// Trust: the server must present a chain ending in one of the pinned `Anchors` of
// `settings.resources`, valid for the route's host, and the host must be one of
// `Route::hosts()`. Only https is spoken, and never through a proxy from the environment.
//
// Ownership: the creator owns the transfer (the relay keeps one per forwarded request) and
// must keep it until `onEnd` has run. The transfer runs on a thread of its own, which the
// object joins when destroyed; destroying it earlier cancels the transfer first. Every
// callback runs on the transfer's thread, one at a time, in this order: `onHead` at most
// once, `onChunk` any number of times, `onRecord` at most once, `onEnd` exactly once. After
// `onEnd` the callbacks are released (with whatever they captured). No callback may destroy
// the Upstream.
//
// Backpressure: `onChunk` answers whether the receiver can take more now. After a false
// answer no further piece is read from the server until `resume()`; the transfer's idle
// limits do not run while it waits.
class Upstream {
  public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    // The response's status and its headers in the order received, repeats kept, without the
    // names of `responseDrop()`. Values are the bytes the server sent.
    std::function<void(int status, Headers headers)> onHead;
    // A piece of the decoded body, handed on before it is read for usage. The bytes are valid
    // only during the call. False asks for a pause until `resume()`.
    std::function<bool(std::string_view bytes)> onChunk;
    // The transfer is over, after success, failure or cancellation; `complete` when it ended
    // cleanly, with the whole response. Failures were logged as
    // "quillmeter upstream: <reason>".
    std::function<void(bool complete)> onEnd;
    // The usage record of a counted status-200 response that ended cleanly, or of a counted
    // event stream whose final usage event was read before the transfer ended in any way
    // (failure or cancellation included).
    std::function<void(Record record)> onRecord;

    // Request header names (lower case) never sent upstream: connection-level headers, and
    // those the HTTP client sets itself (host, content-length, accept-encoding).
    static const std::set<std::string, std::less<>>& hopByHop();
    // Response header names (lower case) never handed back: `hopByHop()` and content-encoding,
    // since the body is delivered decoded and delimited by the end of the client connection.
    static const std::set<std::string, std::less<>>& responseDrop();

    // A transfer of `method` to "https://" + route.host + route.path with the given headers
    // (filtered by `hopByHop()`, repeats kept in order) and body (an empty body is sent as no
    // body). Nothing is sent until `start()`.
    static std::shared_ptr<Upstream> create(const Settings& settings, std::string method,
                                            Route route, Headers headers, std::string body);

    // Starts the transfer on its own thread. Call once, after setting the callbacks; they must
    // not be changed afterwards. If no thread can be started, `onEnd` runs before this returns.
    void start();
    // Lets a transfer paused by `onChunk` go on. Safe from any thread, at any time.
    void resume();
    // Ends the transfer soon; `onEnd` still runs. A record follows only for an event stream
    // whose final usage event was already read. Safe from any thread.
    void cancel();

    // Cancels the transfer if it still runs and joins its thread. Not from a callback.
    ~Upstream();
    Upstream(const Upstream&) = delete;
    Upstream& operator=(const Upstream&) = delete;

  private:
    struct Transfer;
    struct Passkey {};

  public:
    Upstream(Passkey, const Settings& settings, std::string method, Route route, Headers headers,
             std::string body);

  private:
    void run();
    std::string refusal() const;
    std::string configure(Transfer& t);
    void setRequest(Transfer& t);
    std::string perform(Transfer& t);
    void finish(Transfer& t, const std::string& failure);
    // Wakes the transfer's thread (for `resume()` and `cancel()`).
    void wake();

    std::filesystem::path resources_;
    std::uint16_t port_;
    std::string address_;
    std::string method_;
    Route route_;
    Headers headers_;
    std::string body_;
    std::unique_ptr<Transfer> transfer_;  // the state of the running transfer, on its thread
    // The event that wakes the transfer's thread, made by start() before the thread, so that
    // cancel() and resume() can wake it from anywhere; closed after the join.
    int wake_ = -1;
    std::thread thread_;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> resumed_{false};
};

}  // namespace quillmeter
