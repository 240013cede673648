// qorvane-ctl: sends one request to a running qorvane's control socket and
// prints the reply.
//
//   qorvane-ctl '{"cmd":"status"}'
//   qorvane-ctl --socket /tmp/qorvane-demo.sock '{"cmd":"role","master":false,"slave":true}'
//   qorvane-ctl -a app1 '{"cmd":"quit"}'
//
// The socket is --socket PATH, else platform.xml control/socket in the
// configuration directory, else qorvane-<app>.sock in $XDG_RUNTIME_DIR or
// /tmp (app from -a, default "demo"). Exit 0 when the reply says "ok":true,
// 1 when it does not, 2 on usage or connection errors.
#include <rapidjson/document.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/local/LocalPlatform.h"

namespace {

int usage() {
    std::cerr << "usage: qorvane-ctl [--socket PATH] [-a APP] JSON" << std::endl;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string socketPath;
    std::string app = "demo";
    std::string request;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--socket" || arg == "-s") && i + 1 < argc) {
            socketPath = argv[++i];
        } else if ((arg == "--app" || arg == "-a") && i + 1 < argc) {
            app = argv[++i];
        } else if (arg == "-h" || arg == "--help") {
            usage();
            return 0;
        } else if (request.empty()) {
            request = arg;
        } else {
            return usage();
        }
    }
    if (request.empty()) return usage();
    if (socketPath.empty()) {
        vyx_platform::local::setAppName(app);
        socketPath = vyx_platform::local::controlSocketPath();
    }

    sockaddr_un addr{};
    if (socketPath.size() >= sizeof(addr.sun_path)) {
        std::cerr << "qorvane-ctl: socket path too long: " << socketPath << std::endl;
        return 2;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        std::cerr << "qorvane-ctl: cannot connect to " << socketPath << ": " << std::strerror(errno)
                  << std::endl;
        if (fd >= 0) ::close(fd);
        return 2;
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string line = request;
    line += '\n';
    size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            std::cerr << "qorvane-ctl: send failed: " << std::strerror(errno) << std::endl;
            ::close(fd);
            return 2;
        }
        sent += static_cast<size_t>(n);
    }
    std::string reply;
    char buf[4096];
    while (reply.find('\n') == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    const size_t nl = reply.find('\n');
    if (nl == std::string::npos) {
        std::cerr << "qorvane-ctl: no reply from " << socketPath << std::endl;
        return 2;
    }
    reply.resize(nl);
    std::cout << reply << std::endl;
    rapidjson::Document doc;
    doc.Parse(reply.c_str(), reply.size());
    const bool ok =
        doc.IsObject() && doc.HasMember("ok") && doc["ok"].IsBool() && doc["ok"].GetBool();
    return ok ? 0 : 1;
}
