// SentinelServer: a redis-sentinel on a free loopback port that watches one
// master, for tests of failovers.
//
//   RedisServer master;
//   RedisServer replica({"--replicaof", "127.0.0.1", std::to_string(master.port())});
//   SentinelServer sentinel(master.port());          // watches it as "mymaster"
//   sentinel.command({"SENTINEL", "FAILOVER", "mymaster"});
//   eventually([&] { return sentinel.masterPort() == replica.port(); });
//
// The Sentinel runs with quorum 1, down-after-milliseconds 1000 and
// failover-timeout 5000, from a configuration file in a private temporary
// directory (Sentinel rewrites it); the destructor kills it and removes the
// directory, also when a test fails.
#ifndef QORVANE_TESTS_SUPPORT_SENTINELSERVER_H
#define QORVANE_TESTS_SUPPORT_SENTINELSERVER_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace qorvane_test {

class SentinelServer {
  public:
    // Starts at once and waits until it answers PING; throws when it does not.
    explicit SentinelServer(int masterPort, std::string masterName = "mymaster");
    ~SentinelServer();
    SentinelServer(const SentinelServer&) = delete;
    SentinelServer& operator=(const SentinelServer&) = delete;

    int port() const { return m_port; }
    const std::string& masterName() const { return m_name; }
    // One command on a fresh connection; the reply as RedisServer::command gives it.
    std::string command(const std::vector<std::string>& args) const;
    // Port of the master as the Sentinel names it now; 0 when it names none.
    int masterPort() const;
    // Asks for a manual failover until the Sentinel accepts it ("OK"); false
    // when it has not accepted within timeoutMs (e.g. it knows no replica yet).
    bool failover(int timeoutMs) const;

  private:
    void kill();
    bool startOnce(int masterPort);

    std::string m_name;
    std::string m_dir;
    int m_port;
    pid_t m_pid = -1;
};

}  // namespace qorvane_test

#endif  // QORVANE_TESTS_SUPPORT_SENTINELSERVER_H
