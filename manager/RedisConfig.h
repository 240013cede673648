// Reading the Redis server list from qorvane.xml.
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
// 0 on success with the servers appended to `out`; 1 when the file cannot be loaded, 2 when
// a present section lacks a key or holds a malformed value (`out` is then
// untouched and `badSection` names the section).
int readRedisServers(const std::string& path, std::vector<redisSrvInfo>& out,
                     std::string& badSection);

}  // namespace vyx_service

#endif  // QORVANE_MANAGER_REDISCONFIG_H
