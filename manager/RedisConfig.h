// Reading the Redis server list from qorvane.xml.
//
// Every problem found is reported as one line naming the file, the section
// and the key, so that a refused start and `qorvane --check-config` tell the
// operator exactly what to fix:
//
//   std::vector<redisSrvInfo> servers;
//   std::vector<std::string> problems;
//   if (readRedisServers(path, servers, problems) != 0)
//       for (const auto& p : problems) LOG_ERROR("%s", p.c_str());
#ifndef QORVANE_MANAGER_REDISCONFIG_H
#define QORVANE_MANAGER_REDISCONFIG_H

#include <sys/time.h>

#include <string>
#include <vector>

#include "common/RedisSrvInfo.h"

namespace vyx_service {

// Connect timeout in milliseconds to a timeval: 0 stands for one second;
// otherwise whole seconds and the rest in microseconds, truncated toward
// zero (a negative value gives a negative timeval).
timeval connectTimeoutFromMs(int timeoutMs);

// Reads the servers of the file at `path`: section "redis_config", then
// "redis_config_2", "redis_config_3", ... up to the first absent one. Each
// has the keys ip, port, con_timeout, need_passwd, passwd (all required).
// An entry that can never connect is refused: an empty ip, a port outside
// 1..65535, need_passwd true with a blank password.
// 0 on success with the servers appended to `out`; 1 when the file cannot be
// loaded, 2 when a section lacks a key, holds a malformed value or an
// unusable entry (`out` is then untouched). On failure `problems` receives
// one line per problem: "<path>: <section>/<key>: <what is wrong>" (or
// "<path>: <what is wrong>" for the file as a whole).
int readRedisServers(const std::string& path, std::vector<redisSrvInfo>& out,
                     std::vector<std::string>& problems);

// Reads the metrics endpoint of the file at `path`: section "metrics", key
// "listen", "host:port" (e.g. 127.0.0.1:9464, [::1]:9464, localhost:9464).
// An absent section or key, or an empty value, leaves the metrics off
// (`listen` empty). 0 on success; 1 when the file cannot be loaded (reported
// by readRedisServers) or when the value is not host:port with a port in
// 1..65535 and a host that is an IPv4 literal, an IPv6 literal in brackets or
// a name that resolves (one line in `problems`, naming file and key).
int readMetricsListen(const std::string& path, std::string& listen,
                      std::vector<std::string>& problems);

// Reads how often the writers compare Redis with the platform: section
// "audit", key "period_s", whole seconds in 0..3600, 0 turning the audit
// off. Absent or empty: kDefaultAuditPeriodSeconds. 0 on success; 1 when
// the file cannot be loaded or the value is malformed (one line in
// `problems`), `seconds` then holding the default.
constexpr int kDefaultAuditPeriodSeconds = 10;
constexpr int kMaxAuditPeriodSeconds = 3600;
int readAuditPeriod(const std::string& path, int& seconds, std::vector<std::string>& problems);

}  // namespace vyx_service

#endif  // QORVANE_MANAGER_REDISCONFIG_H
