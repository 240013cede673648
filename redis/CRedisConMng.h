// CRedisConMng: the synchronous Redis client of one writer.
//
// Finds the master among the configured servers (the first, in list order,
// that accepts the connection, the password and a test write of "test:key"
// with 3 s expiry), then runs single commands and pipelined batches on it:
//
//   CRedisConMng con(servers);
//   if (con.connectMaster() == 0) {
//       con.redisAppendCmd("MULTI");
//       con.redisAppendCmd("SET", key, json);       // each part one argument
//       con.redisAppendCmd("PUBLISH", channel, key);
//       con.redisAppendCmd("EXEC");
//       int rc = con.redisGetReplyAll(4);            // 0 = all went through
//   }
//
// It never reconnects by itself: on a transport failure (and on any other
// context error, after which hiredis refuses the context) it marks itself
// disconnected; the owner calls connectMaster again.
//
// Command lines given as one text are hiredis format strings: split into
// arguments at spaces, and they must not contain '%'. The two- and
// three-part redisAppendCmd pass every part as exactly one argument.
//
// Not thread-safe: one instance is used by one thread at a time (owners
// serialise their calls).
#ifndef QORVANE_REDIS_CREDISCONMNG_H
#define QORVANE_REDIS_CREDISCONMNG_H

#include <hiredis/hiredis.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/RedisSrvInfo.h"

namespace vyx_service {

class CRedisConMng {
  public:
    explicit CRedisConMng(const std::vector<redisSrvInfo>& servers);
    ~CRedisConMng();  // releases the context
    CRedisConMng(const CRedisConMng&) = delete;
    CRedisConMng& operator=(const CRedisConMng&) = delete;

    // Tries the servers in order; 0 when connected to a master, 1 otherwise.
    int connectMaster();
    // Connects to one server (trims `server.passwd` in place when a password
    // is needed), authenticates, sets a 30 s command timeout. A failure lasts
    // at least one second. 0 on success; does not change the connected state.
    int RedisConWithTimeoutVerifyPasswd(redisSrvInfo& server);
    // Plain connect without password or command timeout; 0 on success.
    int RedisConWithTimeout(const std::string& ip, const int& port, const timeval& timeout);
    // Test write on the current context; 0 when the server accepts writes.
    int writeToMaster();

    void setRedisConnected();
    void setRedisDisConnected();
    bool isRedisConnected() const { return m_bConnected; }

    // Runs one command line; 0 with the (unchecked, possibly error) reply
    // handed to the caller, who frees it; 1 on a transport failure or when
    // not connected (reply untouched then).
    int exeRedisCmd(redisReply*& reply, const std::string& cmd);
    // Queue one command; hiredis status (0 REDIS_OK, -1 REDIS_ERR).
    int redisAppendCmd(const std::string& cmd);
    int redisAppendCmd(const std::string& a, const std::string& b);
    int redisAppendCmd(const std::string& a, const std::string& b, const std::string& c);
    // Reads and checks the replies of `count` queued commands; 0 when none
    // failed (no error reply, no error inside an EXEC array, no transport
    // failure), else 1.
    int redisGetReplyAll(uint64_t count);
    // Queues every line and collects the replies; 0 for an empty list.
    int pipeExeRedisCmd(const std::vector<std::string>& lines);

    std::string getMasterIp() const { return m_stMaster.ip; }
    int getMasterPort() const { return m_stMaster.port; }
    void getMasterInfo(redisSrvInfo& out) const { out = m_stMaster; }
    // Releases the context if one is held (the state flag is kept).
    void freeRedisCon();

  private:
    std::vector<redisSrvInfo> m_vecRedisSrv;  // configured servers, in order of preference
    redisSrvInfo m_stMaster;                  // server connected to; default until connected
    redisSrvInfo m_stProbe;                   // server being tried by connectMaster
    bool m_bConnected = false;                // true implies m_pContext != null
    redisContext* m_pContext = nullptr;       // owned
};

}  // namespace vyx_service

#endif  // QORVANE_REDIS_CREDISCONMNG_H
