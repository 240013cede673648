// CRealAlarmThread: the alarm mirror. Keeps the Redis copy of the live alarm
// list in step with the platform's alarm service.
//
// It is an alarm client: the base's delivery thread calls the handlers with
// the full list and with each change (add, confirm, delete, release). Every
// handler first changes the local map (the master copy) and then writes the
// change to Redis in one pipelined transaction; a failed write raises
// the resync flag. The reconnect supervisor calls realAlmRedisReconnect() and
// then webSrvToRedisAllSync() every period: a lost connection (also one
// found dead by a PING) is restored, and after a failed write or any
// reconnection, a new write generation, or an audit that found Redis
// different from the map, the whole alarm list is rewritten from the map.
// The machinery is the mirror core's (mirror/CMirrorCore.h); this class
// supplies the records, their layout and the batched full rewrite.
//
// Redis layout: record "alm:in:<id>" -> JSON (message/AlmJsonMsg.h), seven
// sorted-set indexes "alm:in:priority" ... "alm:in:status" with member
// "<id>", change notices on "changeNotice": "yes" for each change, "alarm"
// for each transaction of a full rewrite.
//
//   auto mirror = std::make_shared<CRealAlarmThread>(servers);
//   if (mirror->initialize() != 0) ...;   // creates the (unconnected) manager
//   mirror->resumeThread();               // deliveries start with the full list
//   // supervisor, every 2 s: mirror->realAlmRedisReconnect(); mirror->webSrvToRedisAllSync();
//
// Threads and locking: the delivery thread (handlers) and the supervisor's
// thread (the two entries) both use the map, the counter, the flag and the
// one connection; m_mutex is held for the whole of each handler and each
// entry, so they never overlap. suspendThread/resumeThread of the base touch
// none of these members.
#ifndef QORVANE_ALARM_CREALALARMTHREAD_H
#define QORVANE_ALARM_CREALALARMTHREAD_H

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "alarm/AlmItem.h"
#include "alarm/CPackedAlm.h"
#include "common/RedisSrvInfo.h"
#include "common/ThreadAnnotations.h"
#include "mirror/CMirrorCore.h"
#include "mirror/CMirrorWriter.h"
#include "mirror/MirrorRedis.h"
#include "platform/AlmClient.h"
#include "redis/CRedisConMng.h"
#include "redis/CWriteFence.h"

namespace vyx_service {

class CRealAlarmThread : public CAlmApiForAlmClt, public CMirrorWriter {
  public:
    // Copies the server list; does not connect.
    explicit CRealAlarmThread(const std::vector<redisSrvInfo>& servers);
    // Stops deliveries, releases the connection.
    ~CRealAlarmThread() override;

    // initialize, setWriteFence, expectFullList, setServiceState, setAudit
    // and needAllSync: mirror/CMirrorWriter.h.

    // Handlers, called on the base's delivery thread.
    void handleAllAlmMsg(int reason, vyx_idlfile::SAlmCltAddAlm& msg) override;
    void handleAddAlmMsg(vyx_idlfile::SAlmCltAddAlm& msg) override;
    void handleCfmAlmMsg(vyx_idlfile::SAlmCltCfmAlm& msg) override;
    void handleDelAlmMsg(vyx_idlfile::SAlmCltDelAlm& msg) override;
    void handleReleaseAlmMsg(vyx_idlfile::SAlmCltReleaseAlm& msg) override;

    // Supervisor entry 1: keeps the connection up. A connection believed up
    // is checked (PING; the test write of a master probe while a rewrite is
    // due) and probed anew when the check fails; a successful reconnection
    // schedules a full rewrite. 0 when connected afterwards.
    int realAlmRedisReconnect();
    // Supervisor entry 2: the full rewrite when one is due and the
    // connection is up; clears the flag on success. 0 when nothing was due or
    // the rewrite succeeded.
    int webSrvToRedisAllSync();

    // Observers for tests and status reports (each takes the lock).
    size_t almCount() const;
    uint64_t lastAlmId() const;

  private:
    // The local copy as the mirror core sees it (mirror/CMirrorCore.h); the
    // core calls these under m_mutex, held by the handler or entry that
    // called the core.
    void forEachRecord(const recordVisitor& visit) const override REQUIRES(m_mutex);
    size_t recordCount() const override REQUIRES(m_mutex);
    void collectIds(std::vector<uint64_t>& ids) const override REQUIRES(m_mutex);
    uint64_t lowestId() const override REQUIRES(m_mutex);
    void renumber(CMirrorCore& core) override REQUIRES(m_mutex);
    // The full rewrite: the deletion, all records in one transaction, then
    // each index in batches. done, failed or fenced.
    writeResult writeAll() override REQUIRES(m_mutex);

    // Writes one incremental change and reports it with `texts`.
    void writeChange(const std::vector<uint64_t>& removed, const std::vector<CPackedAlm>& written,
                     const mirrorResultTexts& texts) REQUIRES(m_mutex);
    struct removeTexts;
    void removeAlarms(const google::protobuf::RepeatedPtrField<std::string>& uuids,
                      const removeTexts& texts) REQUIRES(m_mutex);

    // Live alarms by uuid_base64, packed (alarm/CPackedAlm.h).
    std::map<std::string, CPackedAlm> m_mapAlm GUARDED_BY(m_mutex);
    // Scratch record of the handlers: an alarm is filled in here, then
    // packed; its strings keep their capacity from one alarm to the next.
    almItem m_stScratch GUARDED_BY(m_mutex);
};

}  // namespace vyx_service

#endif  // QORVANE_ALARM_CREALALARMTHREAD_H
