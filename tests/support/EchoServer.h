#pragma once

#include <cstdint>
#include <thread>

namespace quillmeter::test {

// A plain TCP server on 127.0.0.1 that echoes what it reads until the client finishes, then
// closes: the stand-in for any destination that is only tunnelled.
class EchoServer {
  public:
    EchoServer();
    ~EchoServer();
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace quillmeter::test
