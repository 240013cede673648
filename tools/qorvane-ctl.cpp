// qorvane-ctl: sends one request to a running qorvane's control socket and
// prints the reply.
//
//   qorvane-ctl status
//   qorvane-ctl --socket /tmp/qorvane-demo.sock '{"cmd":"role","master":false,"slave":true}'
//   qorvane-ctl -a app1 quit
//
// The socket is --socket PATH, else platform.xml control/socket in the
// configuration directory, else qorvane-<app>.sock in the runtime directory
// (app from -a, default "demo"). Exit 0 when the reply says "ok":true, 1
// when it does not (or when a status or health reply says the service is
// unhealthy), 2 on usage or connection errors. The options and the
// requests are in tools/CtlOptions.h (and --help).
#include <rapidjson/document.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/local/LocalPlatform.h"
#include "tools/CtlOptions.h"

#ifndef QORVANE_VERSION
#error "QORVANE_VERSION must be defined by the build"
#endif

int main(int argc, char** argv) {
    vyx_service::ctlCommandLine cmd;
    if (vyx_service::parseCtlCommandLine(argc, argv, cmd) != 0) {
        std::cerr << "qorvane-ctl: " << cmd.error << std::endl;
        std::cerr << "usage: qorvane-ctl [-s PATH | -a APP] REQUEST (qorvane-ctl --help)"
                  << std::endl;
        return 2;
    }
    if (cmd.help) {
        vyx_service::printCtlHelp(std::cout);
        return 0;
    }
    if (cmd.version) {
        std::cout << "qorvane-ctl " << QORVANE_VERSION << std::endl;
        return 0;
    }
    std::string socketPath = cmd.socketPath;
    if (socketPath.empty()) {
        vyx_platform::local::setAppName(cmd.app.empty() ? "demo" : cmd.app);
        socketPath = vyx_platform::local::controlSocketPath();
    }
    const std::string request = vyx_service::requestLine(cmd.request);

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
    rapidjson::Document doc;
    doc.Parse(reply.c_str(), reply.size());
    const bool ok =
        doc.IsObject() && doc.HasMember("ok") && doc["ok"].IsBool() && doc["ok"].GetBool();
    // A reply that says the service is unhealthy (the health request, or
    // the health member of status) fails too, for monitoring.
    bool healthy = true;
    const rapidjson::Value* health = nullptr;
    if (ok && doc.HasMember("healthy")) {
        health = &doc;
    } else if (ok && doc.HasMember("health") && doc["health"].IsObject()) {
        health = &doc["health"];
    }
    if (health != nullptr && health->HasMember("healthy") && (*health)["healthy"].IsBool())
        healthy = (*health)["healthy"].GetBool();
    std::cout << reply << std::endl;
    return ok && healthy ? 0 : 1;
}
