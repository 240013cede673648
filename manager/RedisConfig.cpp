/*
 * Turns the configuration XML into Redis server records, the metrics endpoint and the audit
 * period. The three readers share no state: each loads the file again with a parser of its own, so
 * they may be called in any order. The server reader walks the numbered sections, gathers the
 * problems of all of them and hands records out only when there were none. The other two settle on
 * a fallback first (empty endpoint, default period) and replace it only once the value has passed
 * its checks. Problem lines are appended to the caller's vector, which is not cleared here.
 */
#include "manager/RedisConfig.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/algorithm/string/trim.hpp>

#include "platform/CCommonConfigParse.h"

namespace vyx_service {

timeval connectTimeoutFromMs(int timeoutMs) {
    timeval tv{};
    if (timeoutMs == 0) {
        tv.tv_sec = 1;
        tv.tv_usec = 0;
    } else {
        tv.tv_sec = timeoutMs / 1000;
        // The remainder below one second is scaled to microseconds: 2500 ms gives 2 s and 500000
        // us.
        tv.tv_usec = (timeoutMs % 1000) * 1000;
    }
    return tv;
}

namespace {

// Collects the problems of one file, each naming the file, section and key.
class CProblemList {
  public:
    CProblemList(const std::string& path, std::vector<std::string>& out)
        : m_strPath(path), m_vecOut(out) {}
    void add(const std::string& section, const std::string& key, const std::string& what) {
        m_vecOut.push_back(m_strPath + ": " + section + "/" + key + ": " + what);
        ++m_nCount;
    }
    int count() const { return m_nCount; }

  private:
    // Both members are references, so the path and the vector must outlive this object;
    // readRedisServers passes its own parameters.
    const std::string& m_strPath;
    std::vector<std::string>& m_vecOut;
    // Counts only the lines added through this object; the vector may already hold lines from the
    // caller, so its size would not do.
    int m_nCount = 0;
};

// One section into one record; every missing, malformed or unusable key is
// reported (not only the first), and false is returned when there was any.
bool readSection(const vyx_platform::CCommonConfigParse& parser, const std::string& section,
                 CProblemList& problems, redisSrvInfo& out) {
    // Remembering the count on entry keeps the problems of earlier sections from failing this one:
    // with 2 already noted, a good section still ends at 2 and returns true.
    const int before = problems.count();
    std::string ip;
    int port = -1;
    int conTimeout = -1;
    bool needPasswd = false;
    std::string passwd;
    std::string text;
    if (parser.getStringValue(section, "ip", ip) != 0) {
        problems.add(section, "ip", "missing");
    } else if (boost::algorithm::trim_copy(ip).empty()) {
        problems.add(section, "ip", "empty");
    }
    // A failed integer read does not tell an absent key from a malformed one. The second read, as
    // text, does, and also supplies the text to quote.
    if (parser.getIntValue(section, "port", port) != 0) {
        problems.add(section, "port",
                     parser.getStringValue(section, "port", text) != 0
                         ? "missing"
                         : "not an integer: \"" + text + "\"");
    } else if (port < 1 || port > 65535) {
        problems.add(section, "port", "outside 1..65535: " + std::to_string(port));
    }
    if (parser.getIntValue(section, "con_timeout", conTimeout) != 0) {
        problems.add(section, "con_timeout",
                     parser.getStringValue(section, "con_timeout", text) != 0
                         ? "missing"
                         : "not an integer: \"" + text + "\"");
    }
    if (parser.getBoolValue(section, "need_passwd", needPasswd) != 0) {
        problems.add(section, "need_passwd",
                     parser.getStringValue(section, "need_passwd", text) != 0
                         ? "missing"
                         : "not a boolean (true/false/yes/no/1/0): \"" + text + "\"");
    }
    if (parser.getStringValue(section, "passwd", passwd) != 0) {
        problems.add(section, "passwd", "missing (required, may be empty)");
    } else if (needPasswd && boost::algorithm::trim_copy(passwd).empty()) {
        // Trimming serves only this test; a password that is kept retains its surrounding blanks.
        problems.add(section, "passwd", "empty while need_passwd is true");
    }
    // Optional ACL user name; sent with the password.
    std::string user;
    // An absent key is no problem here, unlike the keys above. Outer blanks are trimmed first, so
    // " web " passes as "web" while "web hmi" is refused.
    if (parser.getStringValue(section, "user", user) == 0) {
        boost::algorithm::trim(user);
        if (!user.empty() && !needPasswd) {
            problems.add(section, "user",
                         "given while need_passwd is false (a user needs its password)");
        } else if (user.find_first_of(" \t\r\n") != std::string::npos) {
            problems.add(section, "user", "holds blanks: \"" + user + "\"");
        }
    }
    // Reached after all keys were looked at, so one pass reports them all, and the caller's record
    // is written only for a faultless section.
    if (problems.count() != before) return false;
    redisSrvInfo info;
    info.ip = ip;
    info.port = port;
    info.timeout = connectTimeoutFromMs(conTimeout);
    if (needPasswd) {
        // Without need_passwd the password read is dropped on purpose.
        info.needPasswd = true;
        info.passwd = passwd;
        info.user = user;
    }
    out = info;
    return true;
}

}  // namespace

int readRedisServers(const std::string& path, std::vector<redisSrvInfo>& out,
                     std::vector<std::string>& problems) {
    vyx_platform::CCommonConfigParse parser;
    // The reason is worked out only after loading failed. Existence is tested before readability,
    // since an absent file would fail both tests.
    if (parser.load(path) != 0) {
        problems.push_back(path + ": " +
                           (::access(path.c_str(), F_OK) != 0   ? "missing"
                            : ::access(path.c_str(), R_OK) != 0 ? "not readable"
                                                                : "not a valid XML document"));
        return 1;
    }
    CProblemList list(path, problems);
    std::vector<redisSrvInfo> servers;
    // The name for 1 has no suffix, the next is redis_config_2. With redis_config, _2 and _4
    // present, the loop stops at 3 and _4 is not read.
    for (int n = 1;; ++n) {
        const std::string section = n == 1 ? "redis_config" : "redis_config_" + std::to_string(n);
        // The first section is required; further ones are optional and end
        // the list at the first absent one.
        if (!parser.hasSection(section)) {
            if (n == 1) list.add(section, "*", "section missing");
            break;
        }
        redisSrvInfo info;
        // A refused section does not end the loop, so the operator sees the problems of later
        // sections in the same run.
        if (readSection(parser, section, list, info)) servers.push_back(info);
    }
    // One problem anywhere also discards the sections that were read well; a shortened server list
    // is not handed out.
    if (list.count() != 0) return 2;
    out.insert(out.end(), servers.begin(), servers.end());
    return 0;
}

int readMetricsListen(const std::string& path, std::string& listen,
                      std::vector<std::string>& problems) {
    // Cleared before anything can fail, so every return but the last leaves the endpoint off.
    listen.clear();
    vyx_platform::CCommonConfigParse parser;
    if (parser.load(path) != 0) return 1;
    std::string text;
    if (parser.getStringValue("metrics", "listen", text) != 0) return 0;
    boost::algorithm::trim(text);
    if (text.empty()) return 0;
    // The last colon separates the port, so [::1]:9464 splits into [::1] and 9464. Without a colon
    // both parts are empty and the check below refuses the value.
    const size_t colon = text.rfind(':');
    const std::string host = colon == std::string::npos ? "" : text.substr(0, colon);
    const std::string port = colon == std::string::npos ? "" : text.substr(colon + 1);
    // The order matters: std::stoi throws on text without digits or on a number too large for int.
    // At most five digits reach it, so 99999 converts and then fails the range.
    const bool portOk = !port.empty() && port.size() <= 5 &&
                        port.find_first_not_of("0123456789") == std::string::npos &&
                        std::stoi(port) >= 1 && std::stoi(port) <= 65535;
    if (host.empty() || !portOk) {
        problems.push_back(path + ": metrics/listen: not host:port with a port in 1..65535: \"" +
                           text + "\"");
        return 1;
    }
    // The host as the exposer takes it: an IPv6 literal in brackets, an
    // IPv4 literal (checked here: the exposer reads each part modulo 256, so
    // 999.1.1.1 would listen on 231.1.1.1), or a name that resolves now.
    std::string hostProblem;
    if (host.front() == '[') {
        in6_addr v6{};
        // The length test comes first and refuses "[]"; only the text between the brackets goes to
        // inet_pton.
        if (host.size() < 3 || host.back() != ']' ||
            ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) != 1)
            hostProblem = "not an IPv6 address";
    } else if (host.find(':') != std::string::npos) {
        // For ::1:9464 the split at the last colon leaves the host ::1, which still holds a colon
        // and ends here.
        hostProblem = "an IPv6 address needs brackets, e.g. [::1]:9464";
    } else if (host.find_first_not_of("0123456789.") == std::string::npos) {
        // Text of digits and dots alone is settled here and does not reach the resolver; a short
        // form such as 10.1 is refused, as inet_pton wants four parts.
        in_addr v4{};
        if (::inet_pton(AF_INET, host.c_str(), &v4) != 1) hostProblem = "not an IPv4 address";
    } else if (host.size() > 253 ||
               host.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                      "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                      "0123456789.-") != std::string::npos ||
               host.front() == '.' || host.front() == '-' || host.find("..") != std::string::npos) {
        // Not a host name: refused without asking the resolver.
        hostProblem = "not a valid host name";
    } else {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        // Only the result code counts; the addresses are freed at once. The call may block while
        // the resolver waits for an answer.
        const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
        if (rc != 0) {
            hostProblem = std::string("name does not resolve (") + ::gai_strerror(rc) + ")";
        } else {
            ::freeaddrinfo(found);
        }
    }
    if (!hostProblem.empty()) {
        problems.push_back(path + ": metrics/listen: host " + host + ": " + hostProblem + ": \"" +
                           text + "\"");
        return 1;
    }
    listen = text;
    return 0;
}

int readAuditPeriod(const std::string& path, int& seconds, std::vector<std::string>& problems) {
    seconds = kDefaultAuditPeriodSeconds;
    vyx_platform::CCommonConfigParse parser;
    if (parser.load(path) != 0) return 1;
    std::string text;
    if (parser.getStringValue("audit", "period_s", text) != 0) return 0;
    boost::algorithm::trim(text);
    // Tested before the integer read, so that an empty value means the default and is not reported
    // as malformed.
    if (text.empty()) return 0;
    int value = 0;
    // A separate variable keeps a refused number out of the result: 3600 is stored, 3601 leaves
    // the default in place.
    if (parser.getIntValue("audit", "period_s", value) != 0 || value < 0 ||
        value > kMaxAuditPeriodSeconds) {
        problems.push_back(path + ": audit/period_s: not a whole number of seconds in 0.." +
                           std::to_string(kMaxAuditPeriodSeconds) + ": \"" + text + "\"");
        return 1;
    }
    seconds = value;
    return 0;
}

}  // namespace vyx_service
