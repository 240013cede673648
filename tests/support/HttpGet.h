// httpGet: one HTTP/1.0 GET on loopback, for the e2e tests that scrape the
// service's metrics.
//
//   const std::string text = httpGet(metricsPort, "/metrics");  // "" on failure
#ifndef QORVANE_TESTS_SUPPORT_HTTPGET_H
#define QORVANE_TESTS_SUPPORT_HTTPGET_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace qorvane_test {

// One HTTP GET on loopback; the response body ("" on failure).
inline std::string httpGet(int port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string response;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        const std::string request =
            "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buf[4096];
            for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;)
                response.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    const size_t body = response.find("\r\n\r\n");
    return body == std::string::npos ? "" : response.substr(body + 4);
}

}  // namespace qorvane_test

#endif  // QORVANE_TESTS_SUPPORT_HTTPGET_H
