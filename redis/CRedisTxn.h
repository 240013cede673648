// CRedisTxn: one MULTI ... EXEC transaction on a connected manager, the only
// way the writers send a transaction.
//
//   CRedisTxn txn(con);                        // queues MULTI
//   txn.set(key, json);                        // each part one argument
//   txn.add({"PUBLISH", channel, message});
//   writeResult r = txn.commit();              // EXEC, then every reply
//
// Commands are argument lists (binary safe) or, on the relay's hot path,
// commands already encoded (redis/RedisRespFormat.h). Once the queued
// commands pass kTxnSendBytes they are sent on while the transaction is
// still being built (the server queues them until EXEC either way), so a
// transaction of many records never holds all of them in memory.
//
// One rule for a command that could not be queued (hiredis refused the
// append, logged by the manager): the transaction is incomplete and queues
// nothing more, so no command of it can run outside MULTI; finish()
// reads the replies of exactly the commands that were queued, so that the
// connection stays in step, then marks the manager disconnected — the
// server may still be inside MULTI or hold a WATCH, and only a fresh
// connection is known to be clean — and reports failed.
//
// A transaction may be closed (EXEC queued) and sent now and its replies
// read later, as the relay does to overlap the server's work with its own:
// close(), then finish() before anything else reads from the connection.
// Commands queued after close() (a probe, even the next transaction) keep
// their replies for their own reader. Movable, not copyable; the manager
// must outlive it.
#ifndef QORVANE_REDIS_CREDISTXN_H
#define QORVANE_REDIS_CREDISTXN_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "redis/CRedisConMng.h"
#include "redis/RedisCommand.h"
#include "redis/WriteResult.h"

namespace vyx_service {

// Queued bytes past which a transaction still being built is sent on.
constexpr size_t kTxnSendBytes = size_t{1} << 20;

class CRedisTxn {
  public:
    // `pipelined`: queued while replies of earlier commands are still
    // unread (they are read before finish() or discard()); this
    // transaction's replies may then reach the reader early.
    explicit CRedisTxn(CRedisConMng& con, bool pipelined = false);
    CRedisTxn(CRedisTxn&& other) noexcept;
    CRedisTxn& operator=(CRedisTxn&& other) noexcept;
    CRedisTxn(const CRedisTxn&) = delete;
    CRedisTxn& operator=(const CRedisTxn&) = delete;

    // One command, each element one argument.
    void add(const redisCommand& args);
    // "SET key value" without copying the value.
    void set(const std::string& key, const std::string& value);
    // `commands` commands already encoded in `data`.
    void addEncoded(const char* data, size_t size, uint64_t commands);

    // Queues EXEC. Nothing may be added afterwards.
    void close();
    // close() if not done, then finish().
    writeResult commit();
    // Reads the reply of every queued command (close() first): done when
    // each went through; fenced when the server discarded the transaction
    // (a watched key changed); failed otherwise (see the rule above).
    writeResult finish();

    // Leaves a transaction that was not closed: queues DISCARD and reads
    // the reply of every queued command and of DISCARD. The server then
    // holds no transaction and no WATCH of the connection. done when every
    // reply came; failed otherwise (an incomplete transaction marks the
    // manager disconnected, as in finish()).
    writeResult discard();

    // Every command up to EXEC was queued.
    bool complete() const { return m_bClosed && !m_bAppendFailed; }
    // Commands queued so far (MULTI and EXEC included).
    uint64_t queued() const { return m_ullQueued; }

  private:
    void account(int status, uint64_t commands = 1);
    // An incomplete transaction: reads the replies of what was queued, marks
    // the manager disconnected and reports failed (see the rule above).
    writeResult abandon();

    CRedisConMng* m_ptrCon;    // not owned
    uint64_t m_ullQueued = 0;  // commands queued
    bool m_bAppendFailed = false;
    bool m_bClosed = false;     // EXEC appended (or tried)
    bool m_bFinished = false;   // replies read
    bool m_bPipelined = false;  // queued behind unread replies
};

}  // namespace vyx_service

#endif  // QORVANE_REDIS_CREDISTXN_H
