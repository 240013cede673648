// CRealEventThread: the event mirror. Keeps the newest 1000 platform events
// in Redis for the web HMI.
//
// It is an event client: the base's delivery thread calls handleAllEvtMsg
// with the full event list and handleAddEvtMsg with each batch of new
// events. The local map (ascending ids = arrival order) is the master copy
// and never holds more than 1000 events: a full list keeps its last 1000,
// an add pushes out the oldest. Every handler changes the map first and then
// writes the change in one pipelined transaction; a failed write raises
// the resync flag. The reconnect supervisor calls realEvtRedisReconnect() and
// then webSrvToRedisAllSync() every period: a lost connection (also one
// found dead by its check) is restored, and after a failed write or any
// reconnection, a new write generation, or an audit that found Redis
// different from the map, the whole list is rewritten from the map in one
// transaction. The machinery is the mirror core's (mirror/CMirrorCore.h).
//
// Redis layout: record "evt:in:<id>" -> JSON (message/EvtJsonMsg.h), six
// sorted-set indexes "evt:in:priority" ... "evt:in:time" with member "<id>",
// change notices on "changeNotice": "evt" for each add, "event" for a full
// rewrite.
//
//   auto mirror = std::make_shared<CRealEventThread>(servers);
//   if (mirror->initialize() != 0) ...;   // creates the (unconnected) manager
//   mirror->resumeThread();               // deliveries start with the full list
//   // supervisor, every 2 s: mirror->realEvtRedisReconnect(); mirror->webSrvToRedisAllSync();
//
// Threads and locking: the delivery thread (handlers) and the supervisor's
// thread (the two entries) both use the map, the counter, the flag and the
// one connection; m_mutex is held for the whole of each handler and each
// entry, so they never overlap.
#ifndef QORVANE_EVENT_CREALEVENTTHREAD_H
#define QORVANE_EVENT_CREALEVENTTHREAD_H

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/RedisSrvInfo.h"
#include "common/ThreadAnnotations.h"
#include "event/EvtItem.h"
#include "mirror/CMirrorCore.h"
#include "mirror/MirrorRedis.h"
#include "platform/AlmClient.h"
#include "redis/CRedisConMng.h"
#include "redis/CWriteFence.h"

namespace vyx_service {

class CRealEventThread : public CAlmApiForEvtClt, private CMirrorRecords {
  public:
    // Events kept in the map and in Redis.
    static constexpr size_t kMaxEvents = 1000;

    // Copies the server list; does not connect.
    explicit CRealEventThread(const std::vector<redisSrvInfo>& servers);
    // Stops deliveries, releases the connection.
    ~CRealEventThread() override;

    // Creates the connection manager (unconnected); 0 on success, 1 when it
    // cannot be created.
    int initialize();
    // Shares the process's write fence: from then on every transaction is
    // sent only while this node owns the writes. Without one the mirror
    // writes whenever it is connected. Call before deliveries start.
    void setWriteFence(std::shared_ptr<CWriteFence> fence);
    // Deliveries are about to start again (promotion): until the platform's
    // full list has arrived, no full rewrite runs and Redis keeps what it
    // holds. Call before resumeThread().
    void expectFullList();

    // Handlers, called on the base's delivery thread.
    void handleAllEvtMsg(int reason, vyx_idlfile::SEvtCltAddEvt& msg) override;
    void handleAddEvtMsg(vyx_idlfile::SEvtCltAddEvt& msg) override;

    // Supervisor entry 1: keeps the connection up. A connection believed up
    // is checked (PING; the test write of a master probe while a rewrite is
    // due) and probed anew when the check fails; a successful reconnection
    // schedules a full rewrite. 0 when connected afterwards.
    int realEvtRedisReconnect();
    // Supervisor entry 2: the full rewrite when one is due and the
    // connection is up; clears the flag on success. 0 when nothing was due or
    // the rewrite succeeded.
    int webSrvToRedisAllSync();

    // Observers for tests and status reports (each takes the lock).
    size_t evtCount() const;
    uint64_t lastEvtId() const;
    bool needAllSync() const;

    // Announces rewrites and repairs on the state channel and moves the
    // list's version in every transaction; call before deliveries start.
    void setServiceState(std::shared_ptr<const serviceState> state);
    // Audit period (0: none) and where a passed audit is recorded; call
    // before deliveries start.
    void setAudit(std::chrono::milliseconds period, std::shared_ptr<verifiedTimes> times);

  private:
    // The local copy as the mirror core sees it (mirror/CMirrorCore.h); the
    // core calls these under m_mutex, held by the handler or entry that
    // called the core.
    void forEachRecord(const recordVisitor& visit) const override REQUIRES(m_mutex);
    size_t recordCount() const override REQUIRES(m_mutex);
    void collectIds(std::vector<uint64_t>& ids) const override REQUIRES(m_mutex);
    uint64_t lowestId() const override REQUIRES(m_mutex);
    void renumber(CMirrorCore& core) override REQUIRES(m_mutex);
    // The full rewrite: one transaction that deletes what Redis holds and
    // writes every record and the six indexes. done, failed or fenced.
    writeResult writeAll() override REQUIRES(m_mutex);

    mutable CMutex m_mutex;  // guards every member below
    // Newest events by id, at most kMaxEvents.
    std::map<uint64_t, evtItem> m_mapEvt GUARDED_BY(m_mutex);
    std::vector<redisSrvInfo> m_vecRedisSrv GUARDED_BY(m_mutex);  // own copy of the servers
    // Connection, sync state, ids, resync flag and audit.
    CMirrorCore m_objCore GUARDED_BY(m_mutex);
};

}  // namespace vyx_service

#endif  // QORVANE_EVENT_CREALEVENTTHREAD_H
