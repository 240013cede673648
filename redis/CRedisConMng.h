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
// It never reconnects by itself: on any context error (I/O, end of file,
// protocol, out of memory, other: hiredis refuses a context after any of
// them) it marks itself disconnected; the owner calls connectMaster again,
// which starts over from the first server of the list.
//
// The writers send commands as argument lists (runArgs, redisAppendArgs,
// and CRedisTxn for every transaction, redis/CRedisTxn.h) or pre-encoded
// (redisAppendEncoded). The text forms stay for their documented contract:
// command lines given as one text (exeRedisCmd, the one-part redisAppendCmd,
// pipeExeRedisCmd) are split into arguments at spaces (a run of spaces
// separates two arguments), so no argument of such a line can hold a space;
// every other byte, '%' included, is taken literally. The two- and
// three-part redisAppendCmd pass every part as exactly one argument (binary
// safe: JSON values with blanks, quotes, '%' or any byte).
//
// A failed connectMaster lasts at least one second whatever failed
// (connection, password, refused test write, unusable entry), which paces
// the owners' reconnect loops; commands block at most 30 s.
//
// Stopping: once the process stop is requested (vyx_platform::
// requestProcessStop), no new connection is made (connectMaster fails at
// once, without a log line or an attempt counted), and one second later
// every connection still open is shut down, so that a command blocked on a
// hung server fails at once (as an I/O error) instead of holding the stop
// for its whole timeout. SIGPIPE raised by a
// write to a dropped connection is swallowed: the failure is reported as an
// I/O error instead of ending the process.
//
// Ownership: the manager owns its hiredis context. Replies handed out by
// exeRedisCmd belong to the caller (hold them in a RedisReplyGuard).
// Not thread-safe: one instance is used by one thread at a time (owners
// serialise their calls).
#ifndef QORVANE_REDIS_CREDISCONMNG_H
#define QORVANE_REDIS_CREDISCONMNG_H

#include <hiredis/hiredis.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/RedisSrvInfo.h"
#include "redis/CElementReader.h"

namespace vyx_service {

class CRedisConMng {
  public:
    explicit CRedisConMng(const std::vector<redisSrvInfo>& servers);
    ~CRedisConMng();  // releases the context
    CRedisConMng(const CRedisConMng&) = delete;
    CRedisConMng& operator=(const CRedisConMng&) = delete;

    // Tries the servers in order; 0 when connected to a master, 1 otherwise
    // (then not connected). An empty list returns 1 at once.
    int connectMaster();
    // connectMaster for the last writes of a clean stop (the heartbeat's
    // farewell): also while the process is stopping, as long as the stop
    // has not cut the connections yet. 0 when connected to a master.
    int connectMasterWhileStopping();
    // Connects to one server (trims `server.passwd` in place when a password
    // is needed), sets a 30 s command timeout, authenticates. A failure after
    // a connection attempt lasts at least one second; a misconfigured entry
    // (no ip or port, blank password) fails at once without any traffic.
    // 0 on success; does not change the connected state.
    int RedisConWithTimeoutVerifyPasswd(redisSrvInfo& server);
    // Test write on the current context; 0 when the server accepts writes.
    int writeToMaster();

    // True when the server has closed the connection or the socket holds an
    // error, seen without blocking and without sending anything (a client
    // killed on the server, a server restarted while this one was idle);
    // the manager is then marked disconnected. False when the connection
    // looks usable, and when not connected.
    bool dropIfClosed();

    void setRedisConnected();     // master := probe; connected
    void setRedisDisConnected();  // master address reset; not connected; context kept
    bool isRedisConnected() const { return m_bConnected; }

    // Runs one command line; 0 with the (unchecked, possibly error) reply
    // handed to the caller, who frees it; 1 on a context error (reply set to
    // null, manager disconnected) or when not connected or the line is empty
    // (reply untouched then).
    int exeRedisCmd(redisReply*& reply, const std::string& cmd);
    // Runs one command given as arguments (each one argument, binary safe);
    // 0 with the (unchecked, possibly error) reply handed to the caller; 1
    // when not connected or on a context error (reply null, manager
    // disconnected). Nothing may be queued before it.
    int runArgs(redisReply*& reply, const std::vector<std::string>& args);
    // runArgs for a command whose reply may be a long array (a whole sorted
    // set): its elements go to `visit` as they are read, and no reply
    // object is made (redis/CElementReader.h). 0 with `type` the reply's
    // type and `elements` its length (arrays); 1 when not connected or on a
    // context error (manager disconnected). Nothing may be queued before it.
    int runArgsElements(const std::vector<std::string>& args,
                        const CElementReader::elementVisitor& visit, int& type, size_t& elements);
    // Queue one command without sending it; hiredis status (0 REDIS_OK,
    // -1 REDIS_ERR). Only while isRedisConnected(); every successful append
    // owes one reply to redisGetReplyAll.
    int redisAppendCmd(const std::string& cmd);
    int redisAppendCmd(const std::string& a, const std::string& b);
    int redisAppendCmd(const std::string& a, const std::string& b, const std::string& c);
    // Any number of parts, each one argument.
    int redisAppendArgs(const std::vector<std::string>& args);
    // Commands already encoded (redis/RedisRespFormat.h), any number of them
    // in one buffer; each owes one reply. Status as above.
    int redisAppendEncoded(const char* data, size_t size);
    // Drains replies left over in the reader from an earlier batch (one WARN
    // each), then reads and checks the replies of `count` queued commands;
    // 0 when none failed (no error reply, no error inside an EXEC array, no
    // context error), else 1. Any context error marks the manager
    // disconnected. With `execAborted` given, the last reply is taken as
    // the EXEC of a watched transaction: a nil there means the server
    // discarded the transaction (a watched key changed); *execAborted is
    // then true and the result 1. With `pipelined`, the commands were
    // queued while replies of earlier ones were still unread: their own
    // replies may already be in the reader, so nothing is drained.
    int redisGetReplyAll(uint64_t count, bool* execAborted = nullptr, bool pipelined = false);
    // Sends the commands queued so far when they take more than `bytes`,
    // without reading any reply (those stay owed to redisGetReplyAll): a
    // long pipeline or transaction then never holds all its commands in
    // memory at once, and the server parses them while more are built. The
    // bytes on the wire are the same as when everything is sent at the
    // read. 0 when nothing had to be sent or all went out; 1 on a context
    // error, which is left for redisGetReplyAll to count and report.
    int sendQueuedOver(size_t bytes);
    // Reads the reply of the oldest queued command into `reply` (the caller
    // frees it); 0 on success, 1 on a context error (manager disconnected,
    // reply null).
    int redisGetOneReply(redisReply*& reply);
    // Queues every line and collects the replies; 0 for an empty list (no
    // traffic); 1 when not connected or when any line failed.
    int pipeExeRedisCmd(const std::vector<std::string>& lines);

    // Names the writer in the metrics (connection state, connects, write
    // failures, last successful write) and in the writer health (see
    // redis/WriterHealth.h: connection attempts, their reasons, the ERROR
    // line of a lasting failure); unnamed managers are not counted.
    void setMetricsWriter(const std::string& name) {
        m_strMetricsWriter = name;
        m_strHealthWriter = name;
    }
    // Names the writer in the writer health only (the listener's probes: the
    // listener reports its own connection to the metrics).
    void setHealthWriter(const std::string& name) { m_strHealthWriter = name; }
    const std::string& metricsWriter() const { return m_strMetricsWriter; }

    std::string getMasterIp() const { return m_stMaster.ip; }
    int getMasterPort() const { return m_stMaster.port; }
    void getMasterInfo(redisSrvInfo& out) const { out = m_stMaster; }
    // Releases the context if one is held; the manager is then not
    // connected (silently: owners call it just before deleting the manager).
    void freeRedisCon();

  private:
    struct CContextFree {
        void operator()(redisContext* c) const { redisFree(c); }
    };
    using ContextPtr = std::unique_ptr<redisContext, CContextFree>;

    // False once the process is stopping (see connectMasterWhileStopping).
    bool mayConnect() const;
    // One pass over the server list (connectMaster without the pacing).
    int connectMasterOnce();
    // Replaces the context (null: releases it), keeping the registry of live
    // sockets that a stopping process cuts in step.
    void setContext(redisContext* context);
    // Releases any held context and connects to ip:port; logs the failure.
    // 0 on success; 1 when hiredis gave no context or an errored one (the
    // latter released).
    int openContext(const std::string& ip, int port, const timeval& timeout);
    // Queues one command given as arguments (encoded into m_strCmdBuf);
    // hiredis status, failures logged.
    int appendArgv(int argc, const char* const* argv, const size_t* argvlen);
    // Marks the manager disconnected after a context error (any kind).
    void onContextError();
    // Records why the current connection attempt failed ("ip:port: what",
    // one line) for the writer health.
    void noteFailure(const std::string& ip, int port, const std::string& what);

    std::vector<redisSrvInfo> m_vecRedisSrv;  // configured servers, in order of preference
    redisSrvInfo m_stMaster;                  // server connected to; default until connected
    redisSrvInfo m_stProbe;                   // server being tried by connectMaster
    bool m_bConnected = false;                // true implies m_ptrContext != null
    ContextPtr m_ptrContext;                  // null until a connection attempt succeeds
    std::string m_strCmdBuf;                  // wire form of the command being queued; reused
    std::string m_strMetricsWriter;           // writer name in the metrics; "" = not counted
    std::string m_strHealthWriter;            // writer name in the writer health; "" = none
    std::string m_strLastFailure;             // reason of the last failure of this attempt
    bool m_bWhileStopping = false;            // connectMasterWhileStopping is running
};

}  // namespace vyx_service

#endif  // QORVANE_REDIS_CREDISCONMNG_H
