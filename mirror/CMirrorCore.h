// CMirrorCore: what the alarm and the event mirror share beyond command
// building: the Redis connection, what is known of the Redis copy (sync
// state, generation, resync flag), the id counter, the incremental update
// with its one result handler, the two supervisor entries, and the audit
// that compares Redis with the local copy.
//
// A mirror owns one core and supplies its records through CMirrorRecords:
// every record's id, JSON text and index scores, its full-rewrite strategy,
// and how it renumbers its records. The core then keeps Redis level-
// triggered equal to the local copy:
//
//  - a failed write raises the resync flag; the supervisor rewrites;
//  - a (re)connection raises it (the server may be empty or another one);
//  - a new write generation raises it: this node claimed the owner key
//    (promotion, key found gone after a flush or restart, a dead holder
//    taken over), so anything may have been written or lost meanwhile;
//  - the audit, every audit period, reads the records and the indexes back
//    and compares them with the local copy; any difference is logged once
//    (WARN, what was found) and repaired by a full rewrite at once.
//
//   class CRealAlarmThread : ..., private CMirrorRecords {
//       CMirrorCore m_objCore GUARDED_BY(m_mutex){layout, texts};
//   };
//   m_objCore.initialize(servers);
//   m_objCore.writeFullList(*this, startText, resultTexts);      // full list handler
//   m_objCore.settle(m_objCore.writeChange(change, *this, false), resultTexts);
//   // supervisor, every period:
//   m_objCore.reconnect(); m_objCore.resync(*this);
//
// Nothing here locks: the owning mirror holds its own lock around every
// handler and supervisor entry, and calls the core (and the core calls its
// records back) under it.
#ifndef QORVANE_MIRROR_CMIRRORCORE_H
#define QORVANE_MIRROR_CMIRRORCORE_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/RedisSrvInfo.h"
#include "common/VerifiedTimes.h"
#include "mirror/MirrorRedis.h"
#include "redis/CRedisConMng.h"
#include "redis/CWriteFence.h"
#include "redis/ServiceState.h"

namespace vyx_service {

class CMirrorCore;

// What a mirror supplies to its core. Called under the mirror's lock.
class CMirrorRecords {
  public:
    // One record: id, JSON text, one score per index key (in key order).
    using recordVisitor =
        std::function<void(uint64_t id, const std::string& json, const indexScore* scores)>;
    // Visits every record of the local copy, building its JSON text.
    virtual void forEachRecord(const recordVisitor& visit) const = 0;
    virtual size_t recordCount() const = 0;
    // Appends the id of every record of the local copy to `ids`.
    virtual void collectIds(std::vector<uint64_t>& ids) const = 0;
    // The smallest id of the local copy; UINT64_MAX when empty.
    virtual uint64_t lowestId() const = 0;
    // Gives every record a fresh id from core.drawId(), in the copy's order.
    virtual void renumber(CMirrorCore& core) = 0;
    // The full rewrite of Redis from the local copy: done, failed or
    // fenced. It uses the core's rewrite helpers
    // (prepareRewrite, rewriteGate, rewriteDone).
    virtual writeResult writeAll() = 0;

  protected:
    ~CMirrorRecords() = default;
};

// Where and how a mirror writes.
struct mirrorLayout {
    std::string writer;                             // "alarm" or "event": metrics, verified times
    std::string recordPrefix;                       // "alm:in:"
    std::vector<std::string> indexKeys;             // in handling order
    redisCommand updateNotice;                      // "PUBLISH changeNotice yes"
    redisCommand rewriteNotice;                     // "PUBLISH changeNotice alarm"
    std::atomic<int64_t> verifiedTimes::*verified;  // where a passed audit is recorded
    std::string listName;                           // "alarms" or "events", in notices
    std::string versionKey;    // incremented by every transaction (with a service state)
    std::string rewritingKey;  // set while a rewrite of several transactions runs; may be ""
};

// Where a transaction stands in the mirror's writes (see CMirrorCore::stamp).
enum class txnPart {
    change,         // an incremental update
    rewriteFirst,   // the first of a rewrite's transactions
    rewriteMiddle,  // neither first nor last
    rewriteLast,    // the last one
    rewriteWhole,   // a rewrite in one transaction
};

// Log texts of one mirror's supervisor entries.
struct mirrorSupervisorTexts {
    const char* reconnected;      // INFO: connected after having been down
    const char* reconnectFailed;  // WARN: no server connected
    const char* connectionLost;   // WARN: the check failed on a connection believed up
    const char* resyncStarted;    // INFO
    const char* resyncDone;       // INFO
    const char* resyncFailed;     // ERROR
};

// The mirror's own log texts that the core writes.
struct mirrorTexts {
    const char* createFailed;  // ERROR: no connection manager
    const char* deferred;      // INFO: a full list before the first connection
    const char* updateFailed;  // ERROR: an incremental transaction failed
    const char* idsFailed;     // WARN: the ids in Redis could not be read
    const char* renumbered;    // INFO, %llu: the highest id found in Redis
    const char* auditFailed;   // WARN, %s: what the audit found different
    mirrorSupervisorTexts supervisor;
};

// How a handler reports the result of its write: a level (LOG_LEVEL_*) and
// a text for failure and for success. A fenced write is neither.
struct mirrorResultTexts {
    int failLevel;
    const char* failed;
    int doneLevel;
    const char* done;
};

class CMirrorCore {
  public:
    // Default period of the audit.
    static constexpr std::chrono::milliseconds kDefaultAuditPeriod{10000};

    CMirrorCore(mirrorLayout layout, mirrorTexts texts);
    CMirrorCore(const CMirrorCore&) = delete;
    CMirrorCore& operator=(const CMirrorCore&) = delete;

    // Creates the (unconnected) connection manager; 0, or 1 with
    // texts.createFailed logged.
    int initialize(const std::vector<redisSrvInfo>& servers);
    // Releases the connection and the manager.
    void release();
    void setWriteFence(std::shared_ptr<CWriteFence> fence);
    // From then on every transaction also moves the list's version, a
    // rewrite marks itself, and its beginning and end, and every repair,
    // are announced on the state channel. Without it none of these keys or
    // notices is written.
    void setServiceState(std::shared_ptr<const serviceState> state);
    // Adds the version, marker and notices of `part` to a transaction about
    // to be committed (nothing without a service state).
    void stamp(CRedisTxn& txn, txnPart part) const;
    // Audit period (0: no audit) and where a passed audit is recorded.
    void setAudit(std::chrono::milliseconds period, std::shared_ptr<verifiedTimes> times);
    // Deliveries start again (promotion): no rewrite until the full list.
    void expectFullList();

    // Ids: every new record version takes the next one.
    uint64_t drawId() { return ++m_ullId; }
    void returnId() { --m_ullId; }
    uint64_t lastId() const { return m_ullId; }
    bool needAllSync() const { return m_bNeedAllSync; }

    // The platform's full list has been taken into the local copy: logs
    // `startText` and writes it whole, then reports like settle(). Before
    // the first connection nothing is written: the supervisor writes it
    // once connected (texts.deferred logged).
    void writeFullList(CMirrorRecords& records, const char* startText,
                       const mirrorResultTexts& result);
    // One incremental change. Under a new write generation the change alone
    // would not make Redis equal the copy: a full rewrite runs instead, or,
    // without the platform's full list yet, nothing (Redis keeps what it
    // holds until the full list comes). A failed transaction logs
    // texts.updateFailed. done, failed or fenced.
    writeResult writeChange(const CMirrorChange& change, CMirrorRecords& records, bool trace);
    // The one result handler of the handlers: a failed or fenced write
    // raises the resync flag; failure and success are logged as given.
    void settle(writeResult result, const mirrorResultTexts& texts);

    // Supervisor entry 1. A connection that reports itself up is checked:
    // with PING, or, while a rewrite is due, with the test write of a master
    // probe. When the check fails the connection is marked lost and the
    // servers are probed again at once. A successful (re)connection raises
    // the resync flag. 0 when connected afterwards, 1 otherwise.
    int reconnect();
    // Supervisor entry 2. A write generation other than the one of the last
    // complete rewrite raises the flag; a raised flag, with the connection
    // up and the full list at hand, runs the full rewrite (cleared on
    // success; without the full list it is dropped: the full list is
    // written whole when it comes). Otherwise, when the audit is due, runs
    // it. 0 when nothing was due or all went through, else 1. Heap that a
    // full rewrite freed since the last entry is handed back first, and
    // that of its own rewrite at once (trimFreed).
    int resync(CMirrorRecords& records);

    // Helpers of the full-rewrite strategies.
    CRedisConMng& con() { return *m_ptrRedisConMng; }
    bool connected() const { return m_ptrRedisConMng && m_ptrRedisConMng->isRedisConnected(); }
    const mirrorLayout& layout() const { return m_stLayout; }
    // Reads the ids of every record Redis holds, moves the counter above
    // them (renumbering the copy when its ids were drawn blind and could
    // name existing records), and leaves in `stale` the ids the copy does
    // not write again. done, or failed (logged).
    writeResult prepareRewrite(CMirrorRecords& records, std::vector<uint64_t>& stale);
    // The gate of one transaction of a rewrite: every transaction after the
    // first must run under the generation of the first. `probeSent`: the
    // fence's probe was queued by queueProbe() behind the last transaction.
    writeResult rewriteGate(bool first, uint64_t& generation, bool probeSent = false);
    // Queues the fence's probe behind a transaction of a rewrite, so that the
    // next transaction's gate reads its replies instead of costing a round
    // trip of its own. False when there is no fence or the probe could not
    // be queued (the connection is then marked down).
    bool queueProbe();
    // Reads and clears a queued probe that no gate will read (the rewrite
    // stopped before its next transaction).
    void dropProbe();
    // A rewrite under `generation` completed.
    void rewriteDone(uint64_t generation) { m_stSync.writtenGen = generation; }

  private:
    // records.writeAll(), after which the freed heap is due to go back to
    // the system (trimFreed): a rewrite of a large list frees megabytes of
    // commands and texts that the allocator would otherwise keep resident.
    writeResult rewriteAll(CMirrorRecords& records);
    // malloc_trim, when a full rewrite ran since the last one. The
    // supervisor's entries call it, so a handler never pays for it and
    // full lists written back to back (a burst of them) cost one trim per
    // period: the pages given back are faulted in again when next used.
    void trimFreed();
    int reconnectOnce();
    // The full rewrite of resync, with its log lines; clears the flag.
    int runResync(CMirrorRecords& records);
    // Raises the flag when this node owns the writes under another
    // generation than the one last written. done, or the gate's result.
    writeResult checkOwnershipChange();
    // Compares Redis with the copy; on a difference logs it, counts a
    // repair and raises the flag. 0 when equal (or not checkable now).
    int audit(CMirrorRecords& records);

    const mirrorLayout m_stLayout;
    const mirrorTexts m_stTexts;
    std::unique_ptr<CRedisConMng> m_ptrRedisConMng;  // null until initialize
    uint64_t m_ullId = 0;                            // last id drawn
    bool m_bNeedAllSync = false;                     // Redis may differ from the copy
    bool m_bTrimDue = false;  // a full rewrite freed heap since the last trim
    struct syncState {
        std::shared_ptr<CWriteFence> fence;  // write ownership; null: always write
        uint64_t writtenGen = 0;             // generation of the last complete rewrite
        bool haveFullList = false;   // the platform's full list arrived since start or promotion
        bool idsUnverified = false;  // copy ids drawn without knowing the ids in Redis
        bool connectedOnce = false;  // the connection was up at least once
    } m_stSync;
    std::chrono::milliseconds m_auditPeriod{0};
    std::chrono::steady_clock::time_point m_tpNextAudit;
    std::shared_ptr<verifiedTimes> m_ptrVerified;    // may be null
    std::shared_ptr<const serviceState> m_ptrState;  // may be null
};

}  // namespace vyx_service

#endif  // QORVANE_MIRROR_CMIRRORCORE_H
