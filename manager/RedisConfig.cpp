#include "manager/RedisConfig.h"

#include "platform/CCommonConfigParse.h"

namespace vyx_service {

timeval connectTimeoutFromMs(int timeoutMs) {
    timeval tv{};
    if (timeoutMs == 0) {
        tv.tv_sec = 1;
        tv.tv_usec = 0;
    } else {
        tv.tv_sec = timeoutMs / 1000;
        tv.tv_usec = (timeoutMs % 1000) * 1000;
    }
    return tv;
}

namespace {

// One section into one record; false when a key is missing or malformed.
bool readSection(const vyx_platform::CCommonConfigParse& parser, const std::string& section,
                 redisSrvInfo& out) {
    std::string ip;
    int port = -1;
    int conTimeout = -1;
    bool needPasswd = false;
    std::string passwd;
    if (parser.getStringValue(section, "ip", ip) != 0 ||
        parser.getIntValue(section, "port", port) != 0 ||
        parser.getIntValue(section, "con_timeout", conTimeout) != 0 ||
        parser.getBoolValue(section, "need_passwd", needPasswd) != 0 ||
        parser.getStringValue(section, "passwd", passwd) != 0) {
        return false;
    }
    redisSrvInfo info;
    info.ip = ip;
    info.port = port;
    info.timeout = connectTimeoutFromMs(conTimeout);
    if (needPasswd) {
        // Without need_passwd the password read is dropped on purpose.
        info.needPasswd = true;
        info.passwd = passwd;
    }
    out = info;
    return true;
}

}  // namespace

int readRedisServers(const std::string& path, std::vector<redisSrvInfo>& out,
                     std::string& badSection) {
    vyx_platform::CCommonConfigParse parser;
    if (parser.load(path) != 0) return 1;
    std::vector<redisSrvInfo> servers;
    for (int n = 1;; ++n) {
        const std::string section = n == 1 ? "redis_config" : "redis_config_" + std::to_string(n);
        // The first section is required; further ones are optional and end
        // the list at the first absent one.
        if (n > 1 && !parser.hasSection(section)) break;
        redisSrvInfo info;
        if (!readSection(parser, section, info)) {
            badSection = section;
            return 2;
        }
        servers.push_back(info);
    }
    out.insert(out.end(), servers.begin(), servers.end());
    return 0;
}

}  // namespace vyx_service
