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
#include "mirror/CMirrorWriter.h"
#include "mirror/MirrorRedis.h"
#include "platform/AlmClient.h"
#include "redis/CRedisConMng.h"
#include "redis/CWriteFence.h"

namespace vyx_service {

class CRealEventThread : public CAlmApiForEvtClt, public CMirrorWriter {
  public:
    // Events kept in the map and in Redis.
    static constexpr size_t kMaxEvents = 1000;

    // Copies the server list; does not connect.
    explicit CRealEventThread(const std::vector<redisSrvInfo>& servers);
    // Stops deliveries, releases the connection.
    ~CRealEventThread() override;

    // initialize, setWriteFence, expectFullList, setServiceState, setAudit
    // and needAllSync: mirror/CMirrorWriter.h.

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

    std::map<uint64_t, evtItem> m_mapEvt GUARDED_BY(m_mutex);
};

}  // namespace vyx_service

#endif  // QORVANE_EVENT_CREALEVENTTHREAD_H
