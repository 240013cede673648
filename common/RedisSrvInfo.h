// redisSrvInfo: one configured Redis server. The bridge manager reads the
// list from qorvane.xml; every Redis user receives a copy of it.
#ifndef QORVANE_COMMON_REDISSRVINFO_H
#define QORVANE_COMMON_REDISSRVINFO_H

#include <sys/time.h>

#include <string>
#include <vector>

namespace vyx_service {

struct redisSrvInfo {
    std::string ip;           // server address as configured; "" = not set
    int port = -1;            // server port; -1 = not set
    timeval timeout{1, 0};    // connect timeout
    bool needPasswd = false;  // the server expects AUTH before other commands
    std::string passwd;       // the password sent with AUTH
    std::string user;         // ACL user sent with AUTH; "" = the default user
};

// The AUTH command of a server that needs one: "AUTH <user> <password>",
// or "AUTH <password>" for the default user.
inline std::vector<std::string> authCommand(const redisSrvInfo& server) {
    if (server.user.empty()) return {"AUTH", server.passwd};
    return {"AUTH", server.user, server.passwd};
}

}  // namespace vyx_service

#endif  // QORVANE_COMMON_REDISSRVINFO_H
