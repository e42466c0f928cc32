// What the view's tests share: a run of the small scenario long enough to be decimated,
// a ViewServer on it in a thread of the test, and requests as raw bytes on a socket, so
// that what reaches the server is exactly what the test wrote.
#pragma once

#include "host_test.h"
#include "simhost_program.h"
#include "view/view_server.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

// The parts one after the other (a string literal before a std::string trips GCC 12's
// -Wrestrict on the insert it inlines).
template <class... Parts>
std::string cat(const Parts&... parts)
{
    std::string text;
    (text.append(parts), ...);
    return text;
}

// What the server answered: the status and the body.
struct Answer {
    int status = 0;
    std::string body;
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// Sends request as it is and reads the answer to its end (the request asks to close, or
// the server closes). A request that is not a whole one has its end of the connection
// closed after it, so that the server sees its end at once.
inline std::string send_raw(int port, const std::string& request)
{
    const bool whole = request.find("\r\n\r\n") != std::string::npos && request.find("chunked") == std::string::npos &&
                       (request.find("Content-Length") == std::string::npos ||
                        request.find("Content-Length: 0\r\n") != std::string::npos);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return {};
    }
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (!whole) {
        ::shutdown(fd, SHUT_WR);
    }
    std::string got;
    char buffer[65536];
    // Up to the end of the first answer: its headers and as many bytes as its Content-Length.
    const auto complete = [&got] {
        const std::size_t head = got.find("\r\n\r\n");
        const std::size_t length = got.find("Content-Length: ");
        return head != std::string::npos && length != std::string::npos && length < head &&
               got.size() >= head + 4 + std::stoul(got.substr(length + 16));
    };
    for (ssize_t n; !complete() && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
}

inline Answer parse_answer(const std::string& raw)
{
    Answer a;
    if (raw.rfind("HTTP/1.1 ", 0) == 0) {
        a.status = std::stoi(raw.substr(9, 3));
    }
    const std::size_t body = raw.find("\r\n\r\n");
    a.body = body == std::string::npos ? std::string() : raw.substr(body + 4);
    return a;
}

class ViewServerTest : public TempDirTest {
protected:
    static constexpr const char* TOKEN = "0123456789abcdef0123456789abcdef";

    // The small scenario over 10 s: 16,000 steps, events at 3 s.
    void run_simhost(const std::string& name = "run")
    {
        const fs::path scenario = write("small.toml", small_scenario(library_path()) +
                                                          "[[event]]\nat = 3.0\nset = { \"plant.r\" = 0.5 }\n");
        const ProgramResult r = ::run_simhost({"run", scenario.string(), "-q", "-o", (dir / name).string(), "--set", "run.stop=10"});
        ASSERT_EQ(r.end.code, 0) << r.err;
    }

    void start(const fs::path& folder)
    {
        server = std::make_unique<ViewServer>(
            ViewSettings{folder, "127.0.0.1", 0, "/usr/share/javascript/dygraphs", SIMHOST_PROGRAM, TOKEN});
        port = server->bind();
        thread = std::thread([this] { server->serve(); });
    }

    void TearDown() override
    {
        if (server) {
            server->stop();
            thread.join();
        }
        TempDirTest::TearDown();
    }

    Answer get(const std::string& path) const
    {
        return parse_answer(send_raw(port, cat("GET ", path, " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    }
    Answer api(const std::string& path) const { return get(cat("/", TOKEN, "/", path)); }

    std::unique_ptr<ViewServer> server;
    std::thread thread;
    int port = 0;
};
