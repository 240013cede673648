// The redis-server a benchmark writes to.
//
// With QORVANE_BENCH_REDIS_PORT=<port> in the environment the benchmarks use
// the server already listening on 127.0.0.1:<port> (bench/table.sh sets it,
// so that our path and redis-benchmark measure the very same server);
// without it the first call starts a private server (tests/support/
// RedisServer.h) that lives, and is stopped, with the process.
//
// Either way the server is scratch space: benchmarks flush it. Never point
// the variable at a server whose data matters.
//
// A value that is not a port, or a port where no server answers PING, ends
// the process with a message on stderr and exit status 2: every benchmark
// would fail anyway, and one clear line beats a table of skipped runs.
//
// Only the benchmark's main thread calls these.
#ifndef QORVANE_BENCH_BENCHSERVER_H
#define QORVANE_BENCH_BENCHSERVER_H

#include <hiredis/hiredis.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/RedisSrvInfo.h"
#include "tests/support/RedisServer.h"

namespace qorvane_bench {

constexpr const char* kBenchPortVariable = "QORVANE_BENCH_REDIS_PORT";

// A fresh connection to 127.0.0.1:port; null when it cannot connect.
inline qorvane_test::RedisContextPtr connectLoopback(int port) {
    timeval tv{2, 0};
    qorvane_test::RedisContextPtr c(redisConnectWithTimeout("127.0.0.1", port, tv));
    if (!c || c->err != 0) return nullptr;
    return c;
}

// Runs one command without arguments; true when the reply is not an error.
inline bool runSimple(redisContext* c, const char* command) {
    if (c == nullptr) return false;
    auto* r = static_cast<redisReply*>(redisCommand(c, command));
    const bool ok = r != nullptr && r->type != REDIS_REPLY_ERROR;
    if (r != nullptr) freeReplyObject(r);
    return ok;
}

// The port of the external server named by the variable, checked once.
inline int externalPort(const char* text) {
    char* end = nullptr;
    errno = 0;
    const long port = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || port < 1 || port > 65535) {
        std::fprintf(stderr, "%s=\"%s\" is not a TCP port (1..65535)\n", kBenchPortVariable, text);
        std::exit(2);
    }
    if (!runSimple(connectLoopback(static_cast<int>(port)).get(), "PING")) {
        std::fprintf(stderr, "%s=%ld: no redis-server answers PING on 127.0.0.1:%ld\n",
                     kBenchPortVariable, port, port);
        std::exit(2);
    }
    return static_cast<int>(port);
}

// Port of the benchmark server: the external one, or the private one,
// started on the first call.
inline int benchRedisPort() {
    static const int port = [] {
        const char* text = std::getenv(kBenchPortVariable);
        if (text != nullptr && *text != '\0') return externalPort(text);
        static qorvane_test::RedisServer privateServer;
        return privateServer.port();
    }();
    return port;
}

// The server list the service's connection managers take.
inline std::vector<vyx_service::redisSrvInfo> benchRedisServers() {
    vyx_service::redisSrvInfo srv;
    srv.ip = "127.0.0.1";
    srv.port = benchRedisPort();
    return {srv};
}

// A connection of the benchmark's own (probes, flushing); null on failure.
inline qorvane_test::RedisContextPtr benchRedisConnect() {
    return connectLoopback(benchRedisPort());
}

// Empties the benchmark server, so that a run does not depend on what an
// earlier run or another benchmark left behind. False when it failed.
inline bool flushBenchRedis(redisContext* c) {
    return runSimple(c, "FLUSHALL");
}

// Members of a sorted set; -1 when the command fails.
inline long long zcard(redisContext* c, const std::string& key) {
    auto* r = static_cast<redisReply*>(redisCommand(c, "ZCARD %b", key.data(), key.size()));
    const long long n = r != nullptr && r->type == REDIS_REPLY_INTEGER ? r->integer : -1;
    if (r != nullptr) freeReplyObject(r);
    return n;
}

}  // namespace qorvane_bench

#endif  // QORVANE_BENCH_BENCHSERVER_H
