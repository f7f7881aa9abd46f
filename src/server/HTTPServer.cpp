#include "server/HTTPServer.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "server/ClientAddress.h"

namespace quillmeter {
namespace {

std::string peerAddress(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr) return "-";
    char text[INET6_ADDRSTRLEN] = {};
    const sockaddr* a = info->client_addr;
    if (a->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
    } else if (a->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text,
                  sizeof text);
    } else {
        return "-";
    }
    return text;
}

// A path for the log: printable ASCII kept, everything else as \xNN, at most 200 bytes, so a
// request cannot forge or break log lines.
std::string loggable(std::string_view path) {
    std::string out;
    for (unsigned char c : path.substr(0, 200)) {
        if (c > 0x20 && c < 0x7f && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (path.size() > 200) out += "...";
    return out;
}

MHD_Result collectHeader(void* user, MHD_ValueKind, const char* key, const char* value) {
    auto& headers = *static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
    headers.emplace_back(key, value != nullptr ? value : "");
    return MHD_YES;
}

void freeString(void* body) {
    delete static_cast<std::string*>(body);
}

void freeShared(void* body) {
    delete static_cast<std::shared_ptr<const std::string>*>(body);
}

}  // namespace

// The state of one request across libmicrohttpd's calls of the access handler.
struct HTTPServer::Call {
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    ServerRequest request;
    bool answered = false;
};

struct HTTPServerGlue {
    static MHD_Result access(void* self, MHD_Connection* connection, const char* url,
                             const char* method, const char*, const char* upload,
                             std::size_t* uploadSize, void** state) {
        auto& server = *static_cast<HTTPServer*>(self);
        auto* call = static_cast<HTTPServer::Call*>(*state);
        if (call == nullptr) {
            call = new HTTPServer::Call;
            *state = call;
            ServerRequest& r = call->request;
            r.method = method;
            r.path = url;
            MHD_get_connection_values(connection, MHD_HEADER_KIND, &collectHeader, &r.headers);
            const std::string peer = peerAddress(connection);
            r.client = ClientAddress::resolve(peer, r.header("x-forwarded-for").value_or(""),
                                              server.options_.trustedProxies);
            if (auto length = r.header("content-length")) {
                char* end = nullptr;
                const unsigned long long n = std::strtoull(length->c_str(), &end, 10);
                if (end != length->c_str() && n > server.options_.bodyLimit) {
                    // Refused before the body is read; the connection closes after the answer.
                    r.bodyTooLarge = true;
                    return answer(server, connection, *call);
                }
            }
            return MHD_YES;
        }
        if (*uploadSize > 0) {
            ServerRequest& r = call->request;
            if (!r.bodyTooLarge && *uploadSize <= server.options_.bodyLimit - r.body.size()) {
                r.body.append(upload, *uploadSize);
            } else {
                r.bodyTooLarge = true;
                r.body.clear();
                r.body.shrink_to_fit();
            }
            *uploadSize = 0;
            return MHD_YES;
        }
        if (call->answered) return MHD_YES;
        return answer(server, connection, *call);
    }

    static MHD_Result answer(HTTPServer& server, MHD_Connection* connection,
                             HTTPServer::Call& call) {
        call.answered = true;
        ServerResponse response;
        try {
            response = server.handler_(call.request);
        } catch (const std::exception& e) {
            // Handlers return errors as values; this is the last line of defence for the pool.
            response = ServerResponse::error(500, "internal error");
        }
        const std::uint64_t bytes = response.size();
        MHD_Response* r = nullptr;
        if (response.fd >= 0) {
            r = MHD_create_response_from_fd_at_offset64(response.length, response.fd,
                                                        response.offset);
            if (r != nullptr) response.fd = -1;  // libmicrohttpd closes it
        } else if (response.shared) {
            // Sent from the kept bytes, which stay alive until libmicrohttpd is done with them;
            // it only reads a buffer given this way, though its parameter is not const.
            auto* body = new std::shared_ptr<const std::string>(std::move(response.shared));
            r = MHD_create_response_from_buffer_with_free_callback_cls(
                (*body)->size(), const_cast<char*>((*body)->data()), &freeShared, body);
            if (r == nullptr) delete body;
        } else {
            auto* body = new std::string(std::move(response.body));
            r = MHD_create_response_from_buffer_with_free_callback_cls(body->size(), body->data(),
                                                                       &freeString, body);
            if (r == nullptr) delete body;
        }
        if (r == nullptr) return MHD_NO;
        MHD_add_response_header(r, "Content-Type", response.contentType.c_str());
        for (const auto& [name, value] : response.headers) {
            MHD_add_response_header(r, name.c_str(), value.c_str());
        }
        const MHD_Result queued =
            MHD_queue_response(connection, static_cast<unsigned>(response.status), r);
        MHD_destroy_response(r);

        const auto elapsed = std::chrono::duration<double, std::milli>(
                                 std::chrono::steady_clock::now() - call.started)
                                 .count();
        char ms[32];
        std::snprintf(ms, sizeof ms, "%.1fms", elapsed);
        if (server.log_) {
            server.log_(call.request.client + " " + loggable(call.request.method) + " " +
                        loggable(call.request.path) + " " + std::to_string(response.status) + " " +
                        std::to_string(bytes) + " " + ms);
        }
        return queued;
    }

    static void completed(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
        delete static_cast<HTTPServer::Call*>(*state);
        *state = nullptr;
    }
};

HTTPServer::HTTPServer(Options options, Handler handler, LogSink log)
    : options_(std::move(options)), handler_(std::move(handler)), log_(std::move(log)) {}

Result<std::unique_ptr<HTTPServer>> HTTPServer::start(Options options, Handler handler,
                                                      LogSink log) {
    std::unique_ptr<HTTPServer> server(
        new HTTPServer(std::move(options), std::move(handler), std::move(log)));
    const Options& o = server->options_;

    sockaddr_storage address{};
    if (inet_pton(AF_INET, o.address.c_str(),
                  &reinterpret_cast<sockaddr_in*>(&address)->sin_addr) == 1) {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_port = htons(o.port);
    } else if (inet_pton(AF_INET6, o.address.c_str(),
                         &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr) == 1) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(o.port);
    } else {
        return fail("--listen: not a numeric IPv4 or IPv6 address: " + o.address);
    }
    unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC | MHD_USE_ERROR_LOG;
    if (address.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
    server->daemon_ = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &HTTPServerGlue::access, server.get(), MHD_OPTION_SOCK_ADDR,
        reinterpret_cast<sockaddr*>(&address), MHD_OPTION_THREAD_POOL_SIZE,
        static_cast<unsigned>(std::max(1u, o.threads)), MHD_OPTION_CONNECTION_LIMIT,
        o.connectionLimit, MHD_OPTION_PER_IP_CONNECTION_LIMIT, o.perAddressLimit,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, o.connectionMemory, MHD_OPTION_CONNECTION_TIMEOUT,
        o.timeoutSeconds, MHD_OPTION_LISTEN_BACKLOG_SIZE, 1024u, MHD_OPTION_NOTIFY_COMPLETED,
        &HTTPServerGlue::completed, server.get(), MHD_OPTION_END);
    if (server->daemon_ == nullptr) {
        return fail("cannot listen on " + o.address + ":" + std::to_string(o.port));
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(server->daemon_, MHD_DAEMON_INFO_BIND_PORT);
    server->port_ = info != nullptr ? info->port : o.port;
    return server;
}

void HTTPServer::stop(unsigned grace) {
    if (daemon_ == nullptr) return;
    const MHD_socket listening = MHD_quiesce_daemon(daemon_);
    if (listening != MHD_INVALID_SOCKET) ::close(listening);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(grace);
    while (std::chrono::steady_clock::now() < deadline) {
        const MHD_DaemonInfo* info =
            MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
        if (info == nullptr || info->num_connections == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

HTTPServer::~HTTPServer() {
    stop(0);
}

}  // namespace quillmeter
