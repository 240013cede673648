// CWriteFence: write ownership of one application's Redis data, shared by
// every writer of the process (relay thread, alarm and event mirrors).
//
// Two nodes of a redundant pair write the same keys. Their switch notices
// overlap in either order, and a transaction of the old master can sit in a
// slow server's input for many seconds, so timing cannot decide who writes
// last. The owner key does: "qorvane:owner:<application>" holds the token
// {"node":"<node name>","run":"<run id>"} of the node that may write.
//
//   CWriteFence fence(ownerKey("web"), ownerToken("node-a", run));
//   fence.promote();                          // on the switch to master
//   uint64_t gen = 0;
//   if (fence.acquire(con, gen) == fenceResult::owned) {
//       // the key is WATCHed on `con`: the next MULTI ... EXEC is discarded
//       // by the server when another node claimed the key meanwhile
//   }
//
// Rules:
//  - a promotion claims the key at the first acquire() after it (plain SET,
//    whatever the key holds): the newest master wins;
//  - a master finding the key absent (server restarted empty, or released
//    by a demoted node) takes it with SET NX;
//  - a master finding another node's token stops writing (logged once) and
//    does not take the key back until its next promotion, until the key
//    is gone, or until the holder is found dead: no heartbeat of the
//    holder's run under "<alive prefix><node>" (checked about once a
//    second while fenced; the heartbeat expires 10 s after its process
//    stopped beating). A live holder is never taken over;
//  - a node that is not master never writes and releases the key when it
//    still holds it (releaseIfNotMaster, called by the heartbeat).
// Each time this node takes the key, and every time it writes its claim
// (also while it believes it holds the key), the generation grows: a
// writer that sees a generation other than the one it last wrote under
// rewrites what it owns, because another node may have written in between
// or Redis may have lost data (a key found gone means a flush, an eviction
// or a restart).
//
// Threads: every writer calls acquire() on its own thread with its own
// connection; the switch thread calls promote()/demote(). m_mutex guards the
// state; no Redis I/O runs under it. m_mtxClaim serialises the claims of
// this process, so that two writers never both SET the key (a second SET
// would discard the first writer's watched transaction).
#ifndef QORVANE_REDIS_CWRITEFENCE_H
#define QORVANE_REDIS_CWRITEFENCE_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/ThreadAnnotations.h"
#include "redis/CRedisConMng.h"
#include "redis/ServiceState.h"
#include "redis/WriteResult.h"

namespace vyx_service {

enum class fenceResult {
    owned,     // this node writes; the owner key is watched on the connection
    notOwner,  // not master, or another node holds the key; nothing watched
    error,     // the connection failed (the manager marked itself down)
};

// "qorvane:owner:<application>".
std::string ownerKey(const std::string& application);
// {"node":"<node>","run":"<run>"} (JSON, compact).
std::string ownerToken(const std::string& node, const std::string& run);

class CWriteFence {
  public:
    // `alivePrefix`: "qorvane:alive:<application>:", where the holder's
    // heartbeat is found; empty: a holder is never taken over.
    CWriteFence(std::string key, std::string token, std::string alivePrefix = std::string());
    CWriteFence(const CWriteFence&) = delete;
    CWriteFence& operator=(const CWriteFence&) = delete;

    // Where claims and releases are announced; call before any writer
    // runs. Without it nothing is announced.
    void setServiceState(std::shared_ptr<const serviceState> state) {
        m_ptrState = std::move(state);
    }

    const std::string& key() const { return m_strKey; }
    const std::string& token() const { return m_strToken; }

    // A new master term: the next acquire() claims the key.
    void promote();
    // Slave or idle: acquire() refuses from now on.
    void demote();
    bool isMaster() const;
    // The last acquire() found this node owning the key.
    bool writing() const;

    // Decides whether this node may write on `con` now; see the rules above.
    // On owned, `generation` is the current ownership generation and the
    // owner key is WATCHed, so the caller must send its MULTI ... EXEC next
    // (or UNWATCH).
    //
    // With `probeSent`, the WATCH and GET that acquire() starts with were
    // queued earlier by sendProbe() (behind the caller's previous
    // transaction, saving a round trip); acquire() then only reads their
    // replies. Whatever it decides, it reads them.
    fenceResult acquire(CRedisConMng& con, uint64_t& generation, bool probeSent = false);
    // Queues (and does not send) the WATCH and GET of the owner key that
    // the next acquire(..., true) reads. 0 when both were queued; on 1 the
    // connection holds an unusable partial probe and is marked down.
    int sendProbe(CRedisConMng& con);
    // Reads the replies of a probe that no acquire() will read, and clears
    // its WATCH. 0 on success, 1 on a connection failure.
    int dropProbe(CRedisConMng& con);
    // Reads the replies of a probe, for a caller that queued a transaction
    // (not yet closed) behind it, and sends nothing. owned when the read
    // alone shows this node holding the key, as acquire() would decide it:
    // `generation` is set and the key stays watched, so the caller may
    // close its transaction. notOwner when the read does not settle it (not
    // master, the key gone or another node's, a claim due): the caller
    // DISCARDs its transaction, which also ends the WATCH, and asks
    // acquire(). error on a connection failure or a refused probe: the
    // connection is unusable and the caller drops it.
    fenceResult readProbe(CRedisConMng& con, uint64_t& generation);
    // While not master: deletes the owner key when it holds this node's
    // token (compare-and-delete in a watched transaction). 0 when nothing
    // was left to do or the key was released; 1 on a failure.
    int releaseIfNotMaster(CRedisConMng& con);

  private:
    // WATCH + GET of the owner key (queued already when `sent`); 0 with
    // `value` and `present` filled.
    // A refused probe is unwatched unless `inTxn` (a transaction of the
    // caller is open behind it: an UNWATCH would be queued into it).
    int watchAndRead(CRedisConMng& con, std::string& value, bool& present, bool sent = false,
                     bool inTxn = false);
    // With `value` just read from the key: when it is this node's token (and
    // this node master), records the ownership (a new generation unless
    // this node already writes under one) and sets `generation`. Sends
    // nothing.
    bool takeIfOurs(const std::string& value, bool present, uint64_t& generation) REQUIRES(m_mutex);
    // A new generation of this node's writes (a claim made, or the key
    // found ours while not writing), logged.
    void startGeneration() REQUIRES(m_mutex);
    int unwatch(CRedisConMng& con);
    // SET (or SET NX) of the token; 0 when the command went through, with
    // `taken` false when NX found the key set (by another writer of this
    // process or another node: the read that follows shows which).
    int claim(CRedisConMng& con, bool onlyIfAbsent, bool& taken);
    // After a claim (the key watched): announces it on the state channel
    // and marks the predecessor's heartbeat as not writing.
    void announceClaim(CRedisConMng& con, const std::string& previous, bool tookOver);
    enum class takeover { done, holderAlive, failed };
    // With the owner key watched and holding `holder`: claims the key in a
    // watched transaction when no process of the holder beats any more.
    // done: claimed; holderAlive: nothing claimed (also when the key
    // changed meanwhile), unwatched; failed: the connection failed.
    takeover takeOverIfHolderDead(CRedisConMng& con, const std::string& holder);

    // How often a fenced master looks at the holder's heartbeat.
    static constexpr std::chrono::milliseconds kHolderCheckPeriod{1000};

    const std::string m_strKey;          // owner key
    const std::string m_strToken;        // this node's token
    const std::string m_strAlivePrefix;  // heartbeat keys of the application; may be empty
    std::shared_ptr<const serviceState> m_ptrState;  // set before use; may be null
    mutable CMutex m_mutex;
    bool m_bMaster GUARDED_BY(m_mutex) = false;
    uint64_t m_ullTerm GUARDED_BY(m_mutex) = 0;         // promotions so far
    uint64_t m_ullClaimedTerm GUARDED_BY(m_mutex) = 0;  // term whose claim was made
    uint64_t m_ullGeneration GUARDED_BY(m_mutex) = 0;   // times this node took the key
    bool m_bWriting GUARDED_BY(m_mutex) = false;
    bool m_bLossLogged GUARDED_BY(m_mutex) = false;
    std::chrono::steady_clock::time_point m_tpHolderChecked GUARDED_BY(m_mutex);
    CMutex m_mtxClaim;  // one claim at a time in this process; taken before m_mutex
};

// The gate before every transaction of a writer. Without a fence (a writer
// used on its own) it always opens with generation 0. With one, it opens
// (done, owner key watched, `generation` set) only while this node owns
// the writes; fenced otherwise; failed when the connection failed.
// `probeSent`: the fence's probe was queued (CWriteFence::sendProbe).
writeResult fenceGate(CRedisConMng& con, CWriteFence* fence, uint64_t& generation,
                      bool probeSent = false);
// Clears a WATCH left by fenceGate when no transaction follows.
void fenceRelease(CRedisConMng& con, CWriteFence* fence);

}  // namespace vyx_service

#endif  // QORVANE_REDIS_CWRITEFENCE_H
