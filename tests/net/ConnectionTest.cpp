#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "net/Connection.h"
#include "net/Listener.h"
#include "net/TLSContext.h"
#include "platform/SerialQueue.h"
#include "support/TestCA.h"
#include "support/TestClient.h"

namespace quillmeter {
namespace {

// Reads until the peer finishes, then hands over everything read.
void readAll(std::shared_ptr<Connection> c, std::shared_ptr<std::string> sofar,
             std::function<void(std::string)> done) {
    c->receive(65536,
               [c, sofar, done](std::string bytes, bool finished, std::optional<Error> error) {
                   *sofar += bytes;
                   if (finished || error) {
                       done(*sofar);
                       return;
                   }
                   readAll(c, sofar, done);
               });
}

TEST(ConnectionTest, PlainHalfCloseKeepsTheOtherDirectionOpen) {
    SerialQueue queue("test.net");
    std::promise<std::string> serverGot, clientGot;
    std::shared_ptr<Listener> listener;
    std::shared_ptr<Connection> client;
    queue.sync([&] {
        listener = *Listener::create(queue, "127.0.0.1", 0);
        listener->start([&](std::shared_ptr<Connection> accepted) {
            accepted->start();
            // The server answers only after the client has finished sending.
            readAll(
                accepted, std::make_shared<std::string>(), [accepted, &serverGot](std::string got) {
                    serverGot.set_value(got);
                    accepted->send("world");
                    accepted->sendFinal([accepted](std::optional<Error>) { accepted->cancel(); });
                });
        });
        client = Connection::outgoing(queue, "127.0.0.1", *listener->port());
        client->start();
        client->send("hel");
        client->send("lo");
        client->sendFinal();
        readAll(client, std::make_shared<std::string>(),
                [&](std::string got) { clientGot.set_value(got); });
    });
    EXPECT_EQ(serverGot.get_future().get(), "hello");
    EXPECT_EQ(clientGot.get_future().get(), "world");
    queue.sync([&] { client->cancel(); });
}

// The peer of an aborted connection reads every byte sent before the abort, even when it
// starts reading late, and then sees a reset where a final send gives it an end of stream.
TEST(ConnectionTest, AbortDeliversWhatWasSentThenResets) {
    const std::string bytes(8 << 20, 'x');
    for (bool abort : {false, true}) {
        SCOPED_TRACE(abort ? "abort" : "final send");
        SerialQueue queue("test.net");
        std::shared_ptr<Listener> listener;
        std::promise<std::optional<Error>> ended;
        queue.sync([&] {
            listener = *Listener::create(queue, "127.0.0.1", 0);
            listener->start([&](std::shared_ptr<Connection> accepted) {
                accepted->start();
                accepted->send(bytes);
                auto done = [accepted, &ended](std::optional<Error> e) {
                    ended.set_value(e);
                    accepted->cancel();
                };
                abort ? accepted->abort(done) : accepted->sendFinal(done);
            });
        });
        int fd = test::TestClient::connectTo(*listener->port());
        ASSERT_GE(fd, 0);
        // Late: most of the bytes wait in the server's send buffer when the abort is asked.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::string got;
        char buffer[65536];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            got.append(buffer, static_cast<std::size_t>(n));
        const int error = n < 0 ? errno : 0;
        ::close(fd);
        EXPECT_EQ(got.size(), bytes.size());
        EXPECT_EQ(error, abort ? ECONNRESET : 0);
        EXPECT_EQ(ended.get_future().get(), std::nullopt);
        queue.sync([&] { listener->cancel(); });
    }
}

// TLS writes go to the socket in gathered batches. With a reader that starts late, the socket
// fills and batches wait for room; every byte still arrives, and the final send's close_notify
// after them, so the reader sees a clean end of stream.
TEST(ConnectionTest, TLSBytesAndTheirEndReachALateReader) {
    const std::string bytes(8 << 20, 'x');
    test::TestCA ca;
    const test::TestCA::Leaf leaf = ca.issue({"127.0.0.1"});
    BIO* pem = BIO_new_mem_buf(leaf.certificatePEM.data(), -1);
    X509* certificate = PEM_read_bio_X509(pem, nullptr, nullptr, nullptr);
    BIO_free(pem);
    pem = BIO_new_mem_buf(leaf.keyPEM.data(), -1);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(pem, nullptr, nullptr, nullptr);
    BIO_free(pem);
    auto serverTLS = TLSContext::server(certificate, key);
    X509_free(certificate);
    EVP_PKEY_free(key);
    ASSERT_TRUE(serverTLS);
    const auto* der = reinterpret_cast<const unsigned char*>(ca.certificateDER().data());
    X509* root = d2i_X509(nullptr, &der, static_cast<long>(ca.certificateDER().size()));
    X509_STORE* anchors = X509_STORE_new();
    X509_STORE_add_cert(anchors, root);
    X509_free(root);
    auto clientTLS = TLSContext::pinnedClient(anchors, "127.0.0.1");
    ASSERT_TRUE(clientTLS);

    SerialQueue queue("test.net");
    std::shared_ptr<Listener> listener;
    std::shared_ptr<Connection> client;
    std::promise<std::optional<Error>> sent;
    struct Read {
        std::string bytes;
        bool finished = false;
        std::optional<Error> error;
    };
    std::promise<Read> read;
    queue.sync([&] {
        listener = *Listener::create(queue, "127.0.0.1", 0, *serverTLS);
        listener->start([&](std::shared_ptr<Connection> accepted) {
            accepted->start();
            accepted->send(bytes);
            accepted->sendFinal([accepted, &sent](std::optional<Error> e) {
                sent.set_value(e);
                accepted->cancel();
            });
        });
        client = Connection::outgoing(queue, "127.0.0.1", *listener->port(), *clientTLS);
        client->start();
    });
    // Late: the server's socket is full long before the reader begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto got = std::make_shared<Read>();
    std::function<void()> next = [&] {
        client->receive(65536, [&, got](std::string b, bool finished, std::optional<Error> e) {
            got->bytes += b;
            if (!finished && !e) return next();
            got->finished = finished;
            got->error = e;
            read.set_value(*got);
        });
    };
    queue.post(next);
    Read result = read.get_future().get();
    EXPECT_EQ(result.bytes.size(), bytes.size());
    EXPECT_TRUE(result.finished);
    EXPECT_EQ(result.error, std::nullopt);
    EXPECT_EQ(sent.get_future().get(), std::nullopt);
    queue.sync([&] {
        client->cancel();
        listener->cancel();
    });
}

TEST(ConnectionTest, RefusedConnectionFailsAndCancelEndsPendingWork) {
    SerialQueue queue("test.net");
    std::promise<std::optional<Error>> failed;
    std::promise<std::optional<Error>> readError;
    std::promise<void> cancelled;
    std::shared_ptr<Connection> c;
    std::uint16_t freePort = 0;
    queue.sync([&] {
        // A port that was just free: nothing listens there any more.
        auto l = *Listener::create(queue, "127.0.0.1", 0);
        freePort = *l->port();
        l->cancel();
    });
    queue.sync([&] {
        c = Connection::outgoing(queue, "127.0.0.1", freePort);
        c->setStateHandler(
            [&, done = false](Connection::State s, const std::optional<Error>& e) mutable {
                if (s == Connection::State::failed) {
                    failed.set_value(e);
                    c->cancel();
                }
                if (s == Connection::State::cancelled && !done) {
                    done = true;
                    cancelled.set_value();
                }
            });
        c->receive(10, [&](std::string, bool, std::optional<Error> e) { readError.set_value(e); });
        c->start();
    });
    auto error = failed.get_future().get();
    ASSERT_TRUE(error);
    EXPECT_NE(error->description.find("refused"), std::string::npos) << error->description;
    EXPECT_TRUE(readError.get_future().get());
    cancelled.get_future().get();
    queue.sync([&] { EXPECT_EQ(c->state(), Connection::State::cancelled); });
}

// A name is connected to at the addresses it resolved to a moment ago; when they no longer
// answer, it is resolved afresh, and the connection fails or succeeds by the new answer.
TEST(ConnectionTest, ANameIsConnectedAsResolvedUntilItsAddressesStopAnswering) {
    SerialQueue queue("test.net");
    // The state a connection to "localhost" at `port` settles in: ready or failed.
    auto connect = [&](std::uint16_t port) {
        auto settled = std::make_shared<std::promise<Connection::State>>();
        std::shared_ptr<Connection> c;
        queue.sync([&] {
            c = Connection::outgoing(queue, "localhost", port);
            c->setStateHandler(
                [settled, done = false](Connection::State s, const std::optional<Error>&) mutable {
                    if (done || (s != Connection::State::ready && s != Connection::State::failed))
                        return;
                    done = true;
                    settled->set_value(s);
                });
            c->start();
        });
        auto state = settled->get_future().get();
        queue.sync([&] { c->cancel(); });
        return state;
    };
    std::shared_ptr<Listener> listener;
    queue.sync([&] { listener = *Listener::create(queue, "127.0.0.1", 0); });
    const std::uint16_t port = *listener->port();
    queue.sync([&] { listener->start([](std::shared_ptr<Connection> c) { c->cancel(); }); });

    EXPECT_EQ(connect(port), Connection::State::ready);  // resolved, and kept
    EXPECT_EQ(connect(port), Connection::State::ready);  // as kept
    queue.sync([&] { listener->cancel(); });
    EXPECT_EQ(connect(port), Connection::State::failed);  // kept, refused, resolved, refused
    queue.sync([&] {
        listener = *Listener::create(queue, "127.0.0.1", port);
        listener->start([](std::shared_ptr<Connection> c) { c->cancel(); });
    });
    EXPECT_EQ(connect(port), Connection::State::ready);
    queue.sync([&] { listener->cancel(); });
}

TEST(ListenerTest, PortInUseIsReportedAtCreation) {
    SerialQueue queue("test.net");
    queue.sync([&] {
        auto first = Listener::create(queue, "127.0.0.1", 0);
        ASSERT_TRUE(first.ok());
        auto second = Listener::create(queue, "127.0.0.1", *(*first)->port());
        ASSERT_FALSE(second.ok());
        EXPECT_NE(second.error().description.find("in use"), std::string::npos)
            << second.error().description;
    });
}

}  // namespace
}  // namespace quillmeter
