#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Result.h"

namespace quillmeter {

class SerialQueue;

// The show-status request between copies of the program: the running instance listens on a
// Unix stream socket in the user's runtime directory, and a copy that steps aside connects,
// sends one request line and reads the reply until the instance closes the connection.
//
// Only this user can reach the socket (a 0700 directory, a 0600 socket file), and the
// instance answers only peers of this user. A lock file beside the socket
// ("<socket>.lock", held while listening, never removed) makes one listener at a time, so
// two instances starting together cannot take the socket from each other.
class StatusChannel {
  public:
    using Handler = std::function<std::string(std::string_view request)>;

    // <runtime dir>/<bundleId>.showStatus
    static std::filesystem::path path(const std::filesystem::path& runtimeDir,
                                      std::string_view bundleId);

    // Listens at `path` on `queue`. Creates the directory (0700) when it is missing and
    // refuses one that is not ours or that others may enter; replaces a stale socket file
    // left by an instance that ended, but fails while another listener holds the path (or
    // when something other than a socket is there).
    //
    // Each connection from this user sends one request line (at most 256 bytes; the peer's
    // end of stream also ends it) within two seconds; `handler` runs on `queue` with the line
    // (without its line end) and returns the reply, which is written back before the
    // connection is closed. A connection of another user, a line too long or too slow gets no
    // answer and `handler` is not called. At most 16 connections are served at once.
    //
    // Destroying the object stops listening, closes the open connections and removes the
    // socket file if it is still ours. It may happen on the queue itself (even inside
    // `handler`) or on any other thread, which then waits for the queue: once the destructor
    // returns, `handler` is not running and never runs again.
    static Result<std::unique_ptr<StatusChannel>> listen(SerialQueue& queue,
                                                         std::filesystem::path path,
                                                         Handler handler);

    // Why no instance can listen at `path`: its folder is there but is not a folder, belongs
    // to another user or is open to others (a runtime folder made in /tmp by someone else).
    // None when the folder is missing or fit. For a client that got no answer, to say what is
    // wrong instead of "not running".
    static std::optional<std::string> folderProblem(const std::filesystem::path& path);

    // Client side: connects, sends `request` and a line feed, reads the whole reply until the
    // peer closes (at most 64 KiB). None when nothing listens, the listener is another user's,
    // the reply is too long, `timeout` passes (for the whole exchange), or `request` holds a
    // line end. Blocks the calling thread.
    static std::optional<std::string> ask(
        const std::filesystem::path& path, std::string_view request,
        std::chrono::milliseconds timeout = std::chrono::seconds(3));

    ~StatusChannel();
    StatusChannel(const StatusChannel&) = delete;
    StatusChannel& operator=(const StatusChannel&) = delete;

    struct State;

  private:
    StatusChannel(SerialQueue& queue, std::shared_ptr<State> state);
    SerialQueue& queue_;
    std::shared_ptr<State> state_;
};

}  // namespace quillmeter
