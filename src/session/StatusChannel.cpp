#include "session/StatusChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio.hpp>
#include <cerrno>
#include <cstring>
#include <map>

#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"

namespace quillmeter {
namespace {

using Protocol = asio::local::stream_protocol;

constexpr std::size_t maximumRequest = 256;
constexpr std::size_t maximumReply = 64 * 1024;
constexpr std::size_t maximumSessions = 16;
constexpr auto sessionTime = std::chrono::seconds(2);

Error errnoError(const std::filesystem::path& path, int err) {
    return fail(path.string() + ": " + std::strerror(err));
}

bool fitsAddress(const std::filesystem::path& path) {
    return path.native().size() < sizeof(sockaddr_un::sun_path);
}

std::optional<uid_t> peerUid(int fd) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return std::nullopt;
    return cred.uid;
}

// A blocking client socket connected to `path`, or -1. Connecting waits at most `timeout`
// when the listener's backlog is full.
int connectTo(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
    if (!fitsAddress(path)) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The directory of the socket: made 0700 when missing; otherwise it must be a directory of
// ours that nobody else may enter, or another user could replace the socket under us.
// Why the folder `dir` (with its lstat `st`) cannot hold the socket; none when it can.
std::optional<std::string> unusable(const std::filesystem::path& dir, const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) return dir.string() + ": not a directory";
    if (st.st_uid != ::getuid()) return dir.string() + ": belongs to another user";
    if ((st.st_mode & 077) != 0) return dir.string() + ": open to other users";
    return std::nullopt;
}

Result<void> prepareDirectory(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) return errnoError(dir, errno);
        if (auto made = Files::createDirectories(dir, 0700); !made) return made;
        if (::lstat(dir.c_str(), &st) != 0) return errnoError(dir, errno);
    }
    if (auto problem = unusable(dir, st)) return fail(*problem);
    return {};
}

struct Session {
    explicit Session(asio::io_context& io) : socket(io), deadline(io) {}
    Protocol::socket socket;
    asio::steady_timer deadline;
    std::string buffer;
    std::string reply;
};

}  // namespace

struct StatusChannel::State {
    State(asio::io_context& io, std::filesystem::path path, Handler handler)
        : io(io), acceptor(io), path(std::move(path)), handler(std::move(handler)) {}

    asio::io_context& io;
    Protocol::acceptor acceptor;
    std::filesystem::path path;
    Handler handler;
    int lock = -1;
    dev_t device = 0;  // the socket file we made, to remove it only if it is still ours
    ino_t inode = 0;
    std::map<Session*, std::shared_ptr<Session>> sessions;
    bool closed = false;

    ~State() {
        if (lock >= 0) ::close(lock);
    }

    // Queue only.
    void close() {
        if (closed) return;
        closed = true;
        handler = nullptr;
        asio::error_code ec;
        acceptor.close(ec);
        for (auto& [raw, session] : sessions) {
            session->socket.close(ec);
            session->deadline.cancel();
        }
        sessions.clear();
        struct stat st {};
        if (inode != 0 && ::lstat(path.c_str(), &st) == 0 && st.st_dev == device &&
            st.st_ino == inode) {
            ::unlink(path.c_str());
        }
        if (lock >= 0) ::close(lock);  // after the unlink: the next listener may take over now
        lock = -1;
    }

    void end(Session& session) {
        asio::error_code ec;
        session.socket.close(ec);
        session.deadline.cancel();
        sessions.erase(&session);
    }
};

namespace {

// Closes the session if the next step (reading the request, writing the reply) takes longer
// than sessionTime: a client that stalls cannot hold a connection.
void arm(const std::weak_ptr<StatusChannel::State>& weak, const std::shared_ptr<Session>& session) {
    session->deadline.expires_after(sessionTime);
    session->deadline.async_wait([weak, session](const asio::error_code& ec) {
        auto state = weak.lock();
        if (ec || !state) return;
        state->end(*session);
    });
}

void serve(const std::weak_ptr<StatusChannel::State>& weak,
           const std::shared_ptr<Session>& session) {
    arm(weak, session);
    asio::async_read_until(
        session->socket, asio::dynamic_buffer(session->buffer, maximumRequest), '\n',
        [weak, session](const asio::error_code& ec, std::size_t length) {
            auto state = weak.lock();
            if (!state || state->closed) return;
            std::string line;
            if (!ec) {
                line = session->buffer.substr(0, length - 1);
            } else if (ec == asio::error::eof && !session->buffer.empty()) {
                line = session->buffer;  // the peer ended the line by closing its side
            } else {
                state->end(*session);  // too long, gone, or closed for lateness
                return;
            }
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // Keep the handler alive while it runs: it may destroy the channel.
            StatusChannel::Handler handler = state->handler;
            try {
                session->reply = handler(line);
            } catch (const std::exception& e) {
                Log::line(std::string("quillmeter status: ") + e.what());
                state->end(*session);
                return;
            }
            if (state->closed) return;
            arm(weak, session);
            asio::async_write(session->socket, asio::buffer(session->reply),
                              [weak, session](const asio::error_code&, std::size_t) {
                                  auto state = weak.lock();
                                  if (!state || state->closed) return;
                                  asio::error_code ignored;
                                  session->socket.shutdown(Protocol::socket::shutdown_send,
                                                           ignored);
                                  state->end(*session);
                              });
        });
}

void acceptNext(const std::weak_ptr<StatusChannel::State>& weak) {
    auto state = weak.lock();
    if (!state || state->closed) return;
    auto session = std::make_shared<Session>(state->io);
    state->acceptor.async_accept(session->socket, [weak, session](const asio::error_code& ec) {
        auto state = weak.lock();
        if (!state || state->closed) return;
        if (ec) {
            // Out of descriptors and the like passes; try again shortly rather than spin.
            auto retry =
                std::make_shared<asio::steady_timer>(state->io, std::chrono::milliseconds(100));
            retry->async_wait([weak, retry](const asio::error_code&) { acceptNext(weak); });
            return;
        }
        acceptNext(weak);
        if (peerUid(session->socket.native_handle()) != ::getuid() ||
            state->sessions.size() >= maximumSessions) {
            asio::error_code ignored;
            session->socket.close(ignored);
            return;
        }
        state->sessions.emplace(session.get(), session);
        serve(weak, session);
    });
}

}  // namespace

std::optional<std::string> StatusChannel::folderProblem(const std::filesystem::path& path) {
    const std::filesystem::path dir = path.parent_path();
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return dir.string() + ": " + std::strerror(errno);
    }
    return unusable(dir, st);
}

std::filesystem::path StatusChannel::path(const std::filesystem::path& runtimeDir,
                                          std::string_view bundleId) {
    return runtimeDir / (std::string(bundleId) + ".showStatus");
}

Result<std::unique_ptr<StatusChannel>> StatusChannel::listen(SerialQueue& queue,
                                                             std::filesystem::path path,
                                                             Handler handler) {
    if (!fitsAddress(path)) return fail(path.string() + ": path too long for a socket");
    if (auto dir = prepareDirectory(path.parent_path()); !dir) return dir.error();

    auto& io = *static_cast<asio::io_context*>(queue.context());
    auto state = std::make_shared<State>(io, path, std::move(handler));

    std::filesystem::path lockPath = path.string() + ".lock";
    state->lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (state->lock < 0) return errnoError(lockPath, errno);
    if (::flock(state->lock, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return fail(path.string() + ": another instance listens there");
        return errnoError(lockPath, errno);
    }

    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return fail(path.string() + ": not a socket");
        // A listener that does not take the lock still owns a live socket.
        if (int fd = connectTo(path, std::chrono::milliseconds(500)); fd >= 0) {
            ::close(fd);
            return fail(path.string() + ": another instance listens there");
        }
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errnoError(path, errno);
    }

    asio::error_code ec;
    state->acceptor.open(Protocol(), ec);
    if (!ec) state->acceptor.bind(Protocol::endpoint(path.string()), ec);
    if (ec) return fail(path.string() + ": " + ec.message());
    // Before listen: nobody can connect in between.
    if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0) {
        int err = errno;
        ::unlink(path.c_str());
        return errnoError(path, err);
    }
    state->device = st.st_dev;
    state->inode = st.st_ino;
    state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        ::unlink(path.c_str());
        return fail(path.string() + ": " + ec.message());
    }
    asio::post(io, [weak = std::weak_ptr<State>(state)] { acceptNext(weak); });
    return std::unique_ptr<StatusChannel>(new StatusChannel(queue, std::move(state)));
}

StatusChannel::StatusChannel(SerialQueue& queue, std::shared_ptr<State> state)
    : queue_(queue), state_(std::move(state)) {}

StatusChannel::~StatusChannel() {
    // The last reference goes on the queue too, so the acceptor is destroyed where it is used.
    auto finish = [this] {
        state_->close();
        state_.reset();
    };
    if (queue_.isCurrent()) {
        finish();
    } else {
        queue_.sync(finish);
    }
}

std::optional<std::string> StatusChannel::ask(const std::filesystem::path& path,
                                              std::string_view request,
                                              std::chrono::milliseconds timeout) {
    if (request.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int fd = connectTo(path, timeout);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (peerUid(fd) != ::getuid()) return std::nullopt;

    std::string line = std::string(request) + "\n";
    for (std::string_view rest = line; !rest.empty();) {
        ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    (void)::shutdown(fd, SHUT_WR);

    std::string reply;
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return reply;
        if (reply.size() + static_cast<std::size_t>(n) > maximumReply) return std::nullopt;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace quillmeter
