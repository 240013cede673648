// CRcvRDWrtRdsThread: relays real-time point values from the platform to
// Redis.
//
// It keeps the subscription book (the points web clients asked for, each with
// its description), subscribes the booked points at the data-change service
// while this node is master, takes the data-change packages (type 6) off bus
// channel 20 and writes each one to Redis as one MULTI ... EXEC transaction:
// per value "SET <A.B.N.C> <value JSON>" and "PUBLISH notice:web:topic
// <A.B.N.C>".
//
//   auto relay = std::make_shared<CRcvRDWrtRdsThread>(servers);
//   relay->initialize();            // 0 = ready; no Redis connection yet
//   relay->beforeMaster(); relay->resume();
//   relay->dealJsonAddSub(R"(["S01.AI.1.T101"])");   // from the listener
//   ...
//   relay->beforeSlave(); relay->suspend();
//
// Threads and locking: execute() runs on the thread's own timer thread;
// dealJsonAddSub() on the listener's thread; beforeMaster()/beforeSlave() on
// the redundancy switch thread. m_mutex serialises the request handler, the
// switch calls, the renewal after a reconnect and the conversion of one
// package; it guards the book, the data-change subscription and the master
// flag. The bus endpoint, the Redis connection, the backlog and the status
// tables belong to the timer thread (after initialize()).
//
// Each package becomes one batch of value records (key and JSON, made
// under the lock from the book, where each booked point keeps the fixed
// parts of its JSON). The relay works in rounds: it takes every package
// already waiting (up to kMaxBacklog), then writes them, oldest first,
// before it takes more. When a backlog forms, a value that a later package
// of the round brings again for the same point is dropped from the earlier
// one, so each point's newest value is written once, in order, and a slow
// server or a flood of changes costs stale values, never the last one. The
// first value of a point since its book is never dropped: a point newly
// booked under heavy traffic reaches Redis where its package stands, not
// after every later change of it has overtaken it. Each package is still
// one transaction, in order; a package whose every value was superseded is
// not written. A transaction is sent without waiting for its replies; they
// are read before the next one is sent (whose fence check must follow its
// EXEC) or at the end of the pass, so the server executes one package while
// the next ones are taken off the bus and converted.
//
// A request's new book is made outside the lock (parsing, descriptions,
// the fixed JSON parts of every point) and exchanged with the old one under
// it; the old one is released after the lock.
//
// While Redis is down every pass tries to connect and drops what the bus
// holds. After each successful connect a master renews its platform
// subscriptions (unsubscribe all, subscribe the book again), so that the
// current value of every booked point is sent again and Redis is complete.
#ifndef QORVANE_REALTIME_CRCVRDWRTRDSTHREAD_H
#define QORVANE_REALTIME_CRCVRDWRTRDSTHREAD_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/RedisSrvInfo.h"
#include "common/ThreadAnnotations.h"
#include "common/VerifiedTimes.h"
#include "message/RealDataRecords.h"
#include "message/ValueJson.h"
#include "platform/CDpcdaForApp.h"
#include "platform/CTimerThreadBase.h"
#include "platform/DbApi.h"
#include "platform/MsgBus.h"
#include "realtime/ClientRequests.h"
#include "realtime/PackageConverter.h"
#include "realtime/PackageReader.h"
#include "realtime/ValueBacklog.h"
#include "realtime/ValueBook.h"
#include "redis/CRedisConMng.h"
#include "redis/CRedisTxn.h"
#include "redis/CSubRequestSink.h"
#include "redis/CWriteFence.h"
#include "redis/ServiceState.h"

namespace vyx_service {

class CRcvRDWrtRdsThread : public vyx_platform::CTimerThreadBase, public CSubRequestSink {
  public:
    static constexpr int REAL_DATA_CHANNEL = 20;  // bus channel of data-change packages
    static constexpr int REAL_DATA_MSG_TYPE = 6;  // message type of a package
    static constexpr int RECV_TIMEOUT_MS = 100;   // longest wait for a message per pass
    // Packages taken off the bus in one round. A round must take what the
    // platform sends while the last one was written: at ten times what the
    // server can take, a round writes each of 10 000 points once in about
    // 40 ms, while some 300 000 changes (75 packages) arrive.
    static constexpr size_t kMaxBacklog = 256;
    // Written batches kept for reuse: all of a round's, or every round
    // under overload would fault in fresh memory for most of its batches.
    static constexpr size_t kKeptBatches = kMaxBacklog;
    static constexpr size_t kDescBatchMin = 32;  // points of a table looked up with one query

    explicit CRcvRDWrtRdsThread(const std::vector<redisSrvInfo>& servers);
    // Stops the timer thread first, then releases the Redis connection and
    // the bus endpoint.
    ~CRcvRDWrtRdsThread() override;

    // Status tables, bus endpoint and Redis manager (not connected yet).
    // 0 on success, 1 on failure.
    int initialize();
    // Takes up channel 20 and subscribes every booked point. Returns 0.
    int beforeMaster();
    // Drops the platform subscriptions and channel 20; the book stays. Returns 0.
    int beforeSlave();
    // One pass: connect (and drain the bus) while Redis is down, else relay
    // the next package, and any that are already waiting, within a short
    // time budget.
    void execute() override;
    // Handles one subscription request: the request replaces the whole book.
    // A master also keeps it in Redis under the request key (see
    // setRequestKey), so that a restarted or promoted node books it again.
    void dealJsonAddSub(const std::string& json) override;
    // Shares the process's write fence: every transaction is then sent only
    // while this node owns the writes, and when the node takes the writes
    // back from another node the current value of every booked point is
    // written again. Call before the first resume().
    void setWriteFence(std::shared_ptr<CWriteFence> fence);
    // Where the last request is kept ("qorvane:request:<application>").
    // Without a key nothing is kept or read back. Call before resume().
    void setRequestKey(const std::string& key);
    // Announces booked requests and repairs on the state channel; call
    // before the first resume().
    void setServiceState(std::shared_ptr<const serviceState> state) {
        m_ptrState = std::move(state);
    }
    // Audit period (0: none) and where a passed audit is recorded: every
    // period the thread checks, a chunk per pass, that the key of every
    // booked point it has written a value of exists, and renews the
    // subscriptions (every current value written again) when some are
    // gone. Call before the first resume().
    void setAudit(std::chrono::milliseconds period, std::shared_ptr<verifiedTimes> times);
    // Quits the timer thread (the listener's relay calls it at shutdown).
    int quitSink() override { return quit(); }

    // Status translation of the platform status word into web status bits.
    uint32_t getAnalogWorth(uint32_t status) const;   // analog and accumulator points
    uint32_t getDigitalWorth(uint32_t status) const;  // digital and mix points
    // Fills key (A.B.N.C), type, precision and time stamp of a record from
    // the platform tag A.B.C; false (logged) for a tag not of three parts.
    bool initTiloItem(tiloItem& item, const std::string& tag, int type);

    // The book as seen from outside (takes the lock): true with the
    // description when the point is booked.
    bool lookupBookedPoint(const std::string& table, const std::string& tag, std::string& desc)
        EXCLUDES(m_mutex);
    size_t bookedPointCount() EXCLUDES(m_mutex);

    // One value record as a pass writes it: "SET <key> <json>".
    struct valueRecord {
        std::string key;   // A.B.N.C: the tag A.B.C with the list's table code N
        std::string json;  // the value JSON (message/ValueJson.h)
    };
    // Converts one data-change package (the bytes of an SRealTimeDataPkg)
    // as a pass converts it, and writes nothing: one record per value of a
    // booked point whose tag is of three parts, in package order (the
    // analog, digital, mix and accumulator lists in turn; values of
    // unbooked points are skipped). False, with `records` empty, when the
    // bytes are not a package (logged) or a request replaced the book
    // meanwhile. It uses the timer thread's
    // conversion state: only while the thread does not run (tests, fuzzing).
    bool convertPackage(const void* data, size_t size, std::vector<valueRecord>& records)
        EXCLUDES(m_mutex);

  private:
    // A transaction sent whose replies are not read yet.
    struct pendingWrite {
        std::optional<CRedisTxn> txn;  // closed and sent, replies unread
        size_t live = 0;               // values written by it
        uint64_t generation = 0;       // fence generation it was sent under
        std::string masterIp;          // server it went to, for the failure log
        int masterPort = 0;
    };
    // Logs a failed write and drops the connection; returns false.
    bool writeFailed(const pendingWrite& pending);
    // Reads and clears a fence probe that no transaction follows.
    void dropProbe();

    // Book operations.
    void fourCtlTableVSAllSub() REQUIRES(m_mutex);
    void subscribePoint(const std::string& table, const std::string& tag) REQUIRES(m_mutex);
    bool findSubPoint(const std::string& table, const std::string& tag, std::string& desc)
        REQUIRES(m_mutex);
    void renewSubscriptions() EXCLUDES(m_mutex);
    // These touch no member (no lock needed).
    // True when the point database has a row of the point.
    bool queryPointDesc(subItem& item, vyx_dbms::CDbApi& db);
    bool isValidSubItem(const subItem& item) const;
    // Adds one entry to a book being made (no member touched).
    void addSubItem(const subItem& item, CValueBook& book);

    // Message intake and conversion (timer thread): a package becomes a
    // batch at the end of the backlog.
    void handleMessage(const vyx_net::CMbMessage& msg);
    // PINGs the connection when it has not been used for a while.
    void checkIdleConnection();
    // Fills the converter's status table again.
    void initStatusMap();
    // Reading a package into the converter's lists touches neither the
    // book nor the batch, so it runs before the lock is taken; false
    // (logged) when the bytes are not a package, and the lists are then
    // empty.
    bool parserMsg(const vyx_net::CMbMessage& msg);
    // Converts the lists read last into the batch being made, one list
    // each (analog, digital, mix, accumulator).
    void convertLists() REQUIRES(m_mutex);
    void geneAiKV() REQUIRES(m_mutex);
    void geneDiKV() REQUIRES(m_mutex);
    void geneMiKV() REQUIRES(m_mutex);
    void genePiKV() REQUIRES(m_mutex);
    // Makes key and JSON of the batch's live values (under m_mutex, from
    // the book they were converted with) and encodes their SET and PUBLISH
    // into the batch's commands (with `written`, where each value's key and
    // JSON lie in them); false when that book is gone.
    bool makeJson(valueBatch& batch, std::vector<textRange>* written = nullptr) EXCLUDES(m_mutex);
    // Makes live again the batch's superseded values whose point has had
    // no value written since its book (see above).
    void keepFirstValues(valueBatch& batch) EXCLUDES(m_mutex);
    // Sends the oldest batch of the backlog as one transaction and removes
    // it; the replies are read by finishPendingWrite (at the next send, or
    // at the end of the pass). False when the batch was not sent or an
    // earlier transaction failed.
    bool pipeWriteToRedis();
    // Whether the round may take more packages: none waits, or its oldest
    // package is young (kRoundAgeLimit). A package taken supersedes the
    // waiting values of its points and moves them to the back.
    bool roundTakesPackages() const;
    // Called while a transaction is in flight: takes waiting packages
    // (m_nTakenWhileWriting at most) into a round that may take them, so
    // that their reading and look-ups overlap the server's work instead of
    // following it.
    void takeWhileWriting();
    // Adjusts how many packages takeWhileWriting takes to how long the
    // relay then waited for the replies.
    void followReplyWait(std::chrono::steady_clock::duration waited);
    // Reads the replies of the transaction sent last, if any, and accounts
    // for it; false when it failed (the connection is then dropped) or was
    // discarded by the fence.
    bool finishPendingWrite();
    // Parses a request and books its points; caller holds m_mutex. False
    // when the request is refused (the book is empty then).
    bool bookRequest(const std::string& json) REQUIRES(m_mutex);
    // The parts of bookRequest. prepareRequest parses and looks up the
    // descriptions, buildBook makes the new book from the valid entries
    // (neither touches a member, so no lock is needed; prepareRequest is
    // false when the request is refused, `info` left empty when the
    // database cannot be opened). installBook (caller holds m_mutex)
    // replaces the book by `book`, which then holds the old one (for the
    // caller to release after the lock), and subscribes the new points.
    // With `found`: per entry of `info`, whether the database has the point.
    bool prepareRequest(const std::string& json, subInfo& info, std::vector<char>* found = nullptr);
    void buildBook(const subInfo& info, CValueBook& book);
    void installBook(CValueBook& book) REQUIRES(m_mutex);
    // Descriptions of many points of one table with one query over the
    // table, and one query each for the tags it did not bring; false
    // (nothing set) when the query over the table fails.
    bool queryTableDesc(const std::string& table, const std::vector<subItem*>& items,
                        vyx_dbms::CDbApi& db, std::vector<char>* found, const subInfo& info);
    // Books the kept request after a start or promotion, and answers the
    // clients; timer thread, Redis connected.
    void syncStoredRequest() EXCLUDES(m_mutex);
    // Keeps the last request in Redis when it is due (booked anew, or the
    // writes claimed under a new generation); timer thread, Redis
    // connected. After the values waiting in a pass.
    void storeKeptRequest() EXCLUDES(m_mutex);
    // A fenced single-command write: MULTI, the command, EXEC; `written`
    // gets the fence generation it went under.
    writeResult fencedWrite(const redisCommand& args, uint64_t* written = nullptr);
    // After the fence gate opened with `generation`: a new generation means
    // this node claimed the writes (promotion, key found gone after a flush
    // or restart, writes taken back from another node), so the kept
    // request is written again and, unless this is the first generation
    // after the book was subscribed with nothing dropped since, every
    // booked value is sent again.
    void noteGeneration(uint64_t generation);
    // One step of the audit (timer thread, connected, nothing in flight).
    void auditValues();
    // The end of an audit sweep that found `missing` keys gone.
    void finishAudit(size_t missing);

    std::vector<redisSrvInfo> m_vecRedisSrv;  // configured servers
    CMutex m_mutex;  // guards the book, the subscription, the master flag, the kept request
    CValueBook m_objBook GUARDED_BY(m_mutex);                  // the subscription book
    vyx_service::CDpcdaForApp m_objDpcda GUARDED_BY(m_mutex);  // the data-change subscription
    std::unique_ptr<vyx_net::CMbCommunicator>
        m_ptrCommunicator;  // timer thread (switch calls use addSub/delSub, which are thread-safe)
    std::unique_ptr<CRedisConMng> m_ptrRedisConMng;  // timer thread only
    std::unique_ptr<valueBatch> m_ptrBatch;          // batch being made; timer thread
    CValueBacklog m_objBacklog{kKeptBatches};        // converted, unwritten; timer thread
    CWireText m_objCommands;   // encoded commands, lent to the batch being written; timer thread
    pendingWrite m_stPending;  // sent, replies unread; timer thread, only within one pass
    // The fence's WATCH and GET for the next transaction went out behind
    // the last one (read by its gate); timer thread, only within one pass.
    bool m_bProbeSent = false;
    size_t m_nTakenWhileWriting = 1;                       // timer thread
    uint64_t m_ullBookGeneration GUARDED_BY(m_mutex) = 0;  // bumped when the book is emptied
    // By slot: a value of the point was sent, so its key should exist.
    std::vector<uint8_t> m_vecSlotSent GUARDED_BY(m_mutex);
    size_t m_nSlotsUnsent GUARDED_BY(m_mutex) = 0;  // slots of m_vecSlotSent still 0
    // Reads packages and converts them against the book (timer thread;
    // the book it is given is read under m_mutex).
    CPackageConverter m_objConverter;
    bool m_bMaster GUARDED_BY(m_mutex) = false;
    // Last use of the Redis connection; the relay thread's own passes only.
    std::chrono::steady_clock::time_point m_tpLastExchange = std::chrono::steady_clock::now();
    // Since when the kept request has been left for a later pass, values
    // still waiting (while m_bKeptRequestHeld).
    bool m_bKeptRequestHeld = false;
    std::chrono::steady_clock::time_point m_tpKeptRequestHeld{};
    std::shared_ptr<CWriteFence> m_ptrFence;  // set before the thread runs; null: always write
    uint64_t m_ullWrittenGen = 0;             // fence generation last written under; timer thread
    uint64_t m_ullStoredGen =
        0;  // fence generation the kept request was last written under; timer thread
    bool m_bDroppedFenced = false;  // a package was not written for want of ownership; timer thread
    std::shared_ptr<const serviceState> m_ptrState;  // set before the thread runs; may be null
    // A booked request waits to be announced, with its number of points.
    bool m_bBookNotice GUARDED_BY(m_mutex) = false;
    size_t m_nBookedNotice GUARDED_BY(m_mutex) = 0;
    // Publishes one state notice (timer thread, connected).
    void announce(const std::string& message);

    // Requests that name their client (realtime/ClientRequests.h).
    // A request of the object form: books the client's set beside the
    // others under its lease and queues its keeping and its reply.
    void dealClientRequest(const std::string& json) EXCLUDES(m_mutex);
    // Books the union of the anonymous set and every client's set.
    void installUnion() REQUIRES(m_mutex);
    // Unbooks the sets whose lease ran out (timer thread).
    void expireClients() EXCLUDES(m_mutex);
    // Books the kept sets of the clients whose lease still runs (timer
    // thread, connected, at a start or promotion).
    void loadClientRequests() EXCLUDES(m_mutex);
    // Keeps the queued client sets and writes their replies (timer thread).
    void writeClientRequests() EXCLUDES(m_mutex);
    std::string replyKeyPrefix() const REQUIRES(m_mutex);
    struct clientWrite {
        std::string requestKey;  // empty: nothing to keep (the request was refused)
        std::string requestText;
        std::string replyKey;  // also the reply's channel
        std::string replyText;
        int leaseS = 0;
    };
    subInfo m_stAnonymous GUARDED_BY(m_mutex);     // the anonymous request's entries
    CClientBook m_objClients GUARDED_BY(m_mutex);  // the named clients' sets
    std::vector<clientWrite> m_vecClientWrites GUARDED_BY(m_mutex);
    // Audit (timer thread; period and times set before the thread runs).
    std::chrono::milliseconds m_auditPeriod{0};
    std::shared_ptr<verifiedTimes> m_ptrVerified;
    std::chrono::steady_clock::time_point m_tpNextAudit;
    static constexpr size_t kNoSweep = SIZE_MAX;
    size_t m_nAuditCursor = kNoSweep;  // next slot of the sweep under way
    uint64_t m_ullAuditBook = 0;       // book generation the sweep checks
    size_t m_nAuditMissing = 0;        // keys found gone so far in the sweep
    std::string m_strRequestKey;       // set before the thread runs; empty: not kept
    std::string m_strRequestToStore GUARDED_BY(m_mutex);
    bool m_bStoreRequest GUARDED_BY(m_mutex) = false;  // a request waits to be kept
    bool m_bRequestSeen GUARDED_BY(m_mutex) = false;   // a request arrived since the start
    // Book the kept request when the book is unset.
    bool m_bLoadStoredRequest GUARDED_BY(m_mutex) = false;
};

}  // namespace vyx_service

#endif  // QORVANE_REALTIME_CRCVRDWRTRDSTHREAD_H
