#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/SerialQueue.h"
#include "session/StatusChannel.h"
#include "support/TempDir.h"

namespace quillmeter {
namespace {

using namespace std::chrono_literals;

int unixSocket(const std::filesystem::path& path, bool listening) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    auto* a = reinterpret_cast<sockaddr*>(&address);
    int rc = listening ? ::bind(fd, a, sizeof address) : ::connect(fd, a, sizeof address);
    if (rc != 0 || (listening && ::listen(fd, 4) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything the peer sends until it closes (or `limit` passes: then "timeout").
std::string readAll(int fd, std::chrono::milliseconds limit = 5s) {
    std::string out;
    char buffer[4096];
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return "timeout";
        }
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// A raw client: sends `bytes` as they are, optionally ends its side, and reads the answer.
std::string exchange(const std::filesystem::path& path, const std::string& bytes, bool end) {
    int fd = unixSocket(path, false);
    if (fd < 0) return "refused";
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (end) ::shutdown(fd, SHUT_WR);
    std::string out = readAll(fd);
    ::close(fd);
    return out;
}

class StatusChannelTest : public ::testing::Test {
  protected:
    // The handler answers "shown <request>", or a reply of the length a request "size N" asks.
    Result<std::unique_ptr<StatusChannel>> listen(const std::filesystem::path& at) {
        return StatusChannel::listen(queue, at, [this](std::string_view request) {
            EXPECT_TRUE(queue.isCurrent());
            std::lock_guard lock(mutex);
            requests.emplace_back(request);
            if (request.starts_with("size ")) {
                return std::string(std::stoul(std::string(request.substr(5))), 'r');
            }
            return "shown " + std::string(request);
        });
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return requests;
    }

    test::TempDir dir;
    std::filesystem::path path = StatusChannel::path(dir / "run", "org.example.quillmeter");
    SerialQueue queue{"test.status"};
    std::mutex mutex;
    std::vector<std::string> requests;
};

TEST_F(StatusChannelTest, AnswersARequestOfThisUserAndCleansUp) {
    EXPECT_EQ(path, dir / "run" / "org.example.quillmeter.showStatus");
    auto channel = listen(path);
    ASSERT_TRUE(channel.ok()) << channel.error().description;
    EXPECT_EQ(test::modeOf(dir / "run"), 0700u);
    EXPECT_EQ(test::modeOf(path), 0600u);

    EXPECT_EQ(StatusChannel::ask(path, "show"), "shown show");
    EXPECT_EQ(StatusChannel::ask(path, ""), "shown ");
    EXPECT_EQ(StatusChannel::ask(path, "two\nlines"), std::nullopt);
    EXPECT_EQ(seen(), (std::vector<std::string>{"show", ""}));

    // Replies up to the client's bound arrive whole; a longer one is refused.
    EXPECT_EQ(StatusChannel::ask(path, "size 65536")->size(), 65536u);
    EXPECT_EQ(StatusChannel::ask(path, "size 65537"), std::nullopt);

    channel->reset();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(StatusChannel::ask(path, "show"), std::nullopt);
    EXPECT_EQ(StatusChannel::ask(dir / "nothing", "show"), std::nullopt);
}

TEST_F(StatusChannelTest, OneLineOfBoundedLengthWithinTheTime) {
    auto channel = listen(path);
    ASSERT_TRUE(channel.ok());
    // The peer's end of stream ends a line as well as a line feed; CR LF counts as a line end.
    EXPECT_EQ(exchange(path, "show", true), "shown show");
    EXPECT_EQ(exchange(path, "show\r\nmore\n", false), "shown show");
    EXPECT_EQ(exchange(path, std::string(255, 'x') + "\n", false),
              "shown " + std::string(255, 'x'));
    // Too long, or nothing at all: closed unanswered.
    EXPECT_EQ(exchange(path, std::string(300, 'x') + "\n", false), "");
    EXPECT_EQ(exchange(path, "", true), "");
    // A client that never finishes its line, or never reads a long reply, is closed after a
    // short wait.
    int stuck = unixSocket(path, false);
    ASSERT_EQ(::send(stuck, "size 4000000\n", 13, MSG_NOSIGNAL), 13);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange(path, "sho", false), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    std::this_thread::sleep_until(start + 3s);
    EXPECT_LT(readAll(stuck).size(), 4000000u);
    ::close(stuck);
    EXPECT_EQ(seen().size(), 4u);
    // The channel still serves.
    EXPECT_EQ(StatusChannel::ask(path, "show"), "shown show");
}

TEST_F(StatusChannelTest, ReplacesAStaleSocketButNotALiveListener) {
    std::filesystem::create_directory(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    // An instance that crashed left its socket file behind.
    ::close(unixSocket(path, true));
    ASSERT_TRUE(std::filesystem::is_socket(path));
    auto first = listen(path);
    ASSERT_TRUE(first.ok()) << first.error().description;
    EXPECT_EQ(StatusChannel::ask(path, "show"), "shown show");

    // A second listener is refused while the first lives, and takes over once it is gone.
    EXPECT_FALSE(listen(path).ok());
    EXPECT_EQ(StatusChannel::ask(path, "show"), "shown show");
    first->reset();
    auto second = listen(path);
    ASSERT_TRUE(second.ok()) << second.error().description;
    EXPECT_EQ(StatusChannel::ask(path, "again"), "shown again");
    second->reset();

    // A live socket of some other listener, and a file that is not a socket, are left alone.
    int live = unixSocket(path, true);
    ASSERT_GE(live, 0);
    EXPECT_FALSE(listen(path).ok());
    EXPECT_TRUE(std::filesystem::is_socket(path));
    ::close(live);
    std::filesystem::remove(path);
    dir.write("run/org.example.quillmeter.showStatus", "data");
    EXPECT_FALSE(listen(path).ok());
    EXPECT_EQ(dir.read("run/org.example.quillmeter.showStatus"), "data");
}

// A client that gets no answer learns why no instance could listen (folderProblem), where
// it would otherwise say "not running" while an instance counts.
TEST_F(StatusChannelTest, RefusesADirectoryOthersCouldUse) {
    const std::string run = (dir / "run").string();
    ASSERT_EQ(path.parent_path(), dir / "run");
    EXPECT_EQ(StatusChannel::folderProblem(path), std::nullopt);  // missing: nobody runs
    std::filesystem::create_directory(dir / "run");
    ::chmod((dir / "run").c_str(), 0755);
    EXPECT_FALSE(listen(path).ok());
    EXPECT_EQ(StatusChannel::folderProblem(path), run + ": open to other users");
    ::chmod((dir / "run").c_str(), 0700);
    EXPECT_EQ(StatusChannel::folderProblem(path), std::nullopt);
    if (::getuid() == 0) {
        ASSERT_EQ(::chown((dir / "run").c_str(), 4242, 4242), 0);
        EXPECT_FALSE(listen(path).ok());
        EXPECT_EQ(StatusChannel::folderProblem(path), run + ": belongs to another user");
        ASSERT_EQ(::chown((dir / "run").c_str(), 0, 0), 0);
    }
    dir.write("file", "x");
    EXPECT_FALSE(listen(dir / "file" / "socket").ok());
    EXPECT_FALSE(listen(dir / std::string(120, 'a')).ok());  // beyond a socket address
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(StatusChannelTest, DestroyingClosesConnectedClientsOnAnyThread) {
    auto channel = listen(path);
    ASSERT_TRUE(channel.ok());
    int idle = unixSocket(path, false);
    ASSERT_GE(idle, 0);
    ASSERT_EQ(::send(idle, "sh", 2, MSG_NOSIGNAL), 2);
    // Let the channel accept it, then go away with the connection open: the client hears the
    // end at once, not after the request time.
    std::this_thread::sleep_for(100ms);
    auto start = std::chrono::steady_clock::now();
    channel->reset();
    EXPECT_EQ(readAll(idle), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    ::close(idle);
    EXPECT_FALSE(std::filesystem::exists(path));

    // On the queue itself, and from inside the handler.
    channel = listen(path);
    ASSERT_TRUE(channel.ok());
    queue.sync([&] { channel->reset(); });
    EXPECT_FALSE(std::filesystem::exists(path));

    std::unique_ptr<StatusChannel> self;
    auto made = StatusChannel::listen(queue, path, [&](std::string_view) {
        self.reset();
        return std::string("late");
    });
    ASSERT_TRUE(made.ok());
    self = std::move(*made);
    EXPECT_EQ(StatusChannel::ask(path, "quit"), std::string());
    queue.sync([] {});
    EXPECT_EQ(self, nullptr);
    EXPECT_FALSE(std::filesystem::exists(path));
}

// A client of another user: the instance closes the connection without running the handler.
// The client keeps the right to reach the socket (CAP_DAC_OVERRIDE) while it changes its
// user, which only root can arrange.
TEST_F(StatusChannelTest, IgnoresOtherUsers) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    auto channel = listen(path);
    ASSERT_TRUE(channel.ok());
    pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_KEEPCAPS, 1);
        if (::setresuid(4242, 4242, 4242) != 0) ::_exit(3);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        ::syscall(SYS_capget, &header, data);
        data[0].effective |= 1u << CAP_DAC_OVERRIDE;
        if (::syscall(SYS_capset, &header, data) != 0) ::_exit(3);
        int fd = unixSocket(path, false);
        if (fd < 0) ::_exit(3);
        (void)::send(fd, "show\n", 5, MSG_NOSIGNAL);
        char c;
        ::_exit(::recv(fd, &c, 1, 0) <= 0 ? 0 : 1);  // closed, or reset: no answer
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot act as another user here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(StatusChannel::ask(path, "show"), "shown show");
}

}  // namespace
}  // namespace quillmeter
