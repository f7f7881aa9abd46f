#pragma once

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/Database.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace quillmeter::test {

// A real PostgreSQL 15 for one test program: a cluster made with initdb in a temporary
// folder, reached only through a Unix socket there (no TCP), fsync off. PostgreSQL refuses to
// run as root, so under root (as in CI) the cluster belongs to "nobody" and its programs run
// as that user through setpriv. `database()` makes a fresh database for each caller.
class PostgresServer {
  public:
    static constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

    static bool available() { return std::filesystem::exists(std::string(kBin) + "/postgres"); }

    PostgresServer() {
        const bool root = ::geteuid() == 0;
        if (root && ::chown(dir_.path().c_str(), 65534, 65534) != 0) {
            throw std::runtime_error("cannot give the cluster folder to nobody");
        }
        const std::string data = (dir_.path() / "data").string();
        Process initdb;
        if (!initdb.start(as(root, {std::string(kBin) + "/initdb", "-D", data, "-A", "trust", "-U",
                                    "quillmeter", "--no-sync", "-E", "UTF8", "--locale=C"}),
                          {{"PATH", "/usr/bin:/bin"}}, "/dev/null", dir_.path() / "initdb.log") ||
            initdb.wait(std::chrono::seconds(60)) != 0) {
            throw std::runtime_error("initdb failed: " + dir_.read("initdb.log"));
        }
        if (!server_.start(as(root, {std::string(kBin) + "/postgres", "-D", data, "-k",
                                     dir_.path().string(), "-c", "listen_addresses=", "-c",
                                     "fsync=off", "-c", "synchronous_commit=off", "-c",
                                     "full_page_writes=off", "-c", "max_connections=200"}),
                           {{"PATH", "/usr/bin:/bin"}}, "/dev/null", dir_.path() / "server.log")) {
            throw std::runtime_error("postgres did not start");
        }
        const std::string admin = uri("postgres");
        for (int i = 0; i < 600; ++i) {
            if (PQping(admin.c_str()) == PQPING_OK) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("postgres did not answer: " + dir_.read("server.log"));
    }

    ~PostgresServer() { server_.stop(SIGINT, std::chrono::seconds(20)); }

    // The connection URI of database `name`.
    std::string uri(const std::string& name) const {
        return "postgresql://quillmeter@/" + name + "?host=" + dir_.path().string();
    }

    // A new, empty database; its URI.
    std::string database() {
        static std::atomic<int> next{0};
        const std::string name = "test" + std::to_string(++next);
        auto admin = Database::open(uri("postgres"));
        if (!admin) throw std::runtime_error(admin.error().description);
        if (auto r = (*admin)->run("CREATE DATABASE " + name, {}); !r) {
            throw std::runtime_error(r.error().description);
        }
        return uri(name);
    }

    // The one cluster of this test program, started on first use.
    static PostgresServer& shared() {
        static PostgresServer server;
        return server;
    }

  private:
    static std::vector<std::string> as(bool root, std::vector<std::string> command) {
        if (!root) return command;
        std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                        "--clear-groups", "--"};
        out.insert(out.end(), command.begin(), command.end());
        return out;
    }

    TempDir dir_;
    Process server_;
};

}  // namespace quillmeter::test
