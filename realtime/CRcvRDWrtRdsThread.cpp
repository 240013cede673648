// CRcvRDWrtRdsThread: lifecycle, message intake and the subscription book.
// The conversion of a package and the Redis write are in RealDataConvert.cpp.
#include "realtime/CRcvRDWrtRdsThread.h"

#include <QByteArray>
#include <QSqlQuery>
#include <algorithm>
#include <chrono>
#include <map>
#include <string_view>
#include <vector>

#include <rapidjson/document.h>

#include <set>

#include "common/RedisLayout.h"
#include "common/WallClock.h"
#include "common/WebSrvConst.h"
#include "message/CRealDataSubJson.h"
#include "metrics/QvMetrics.h"
#include "platform/PlatformLog.h"
#include "platform/ProcessStop.h"
#include "realtime/PointIndex.h"
#include "redis/RedisReplyGuard.h"

namespace vyx_service {
namespace {

// A pass keeps taking packages that are already waiting for this long, so a
// backlog drains instead of lasting; one package is always taken.
constexpr auto kPassBudget = std::chrono::milliseconds(50);
// How long a pass that has caught up waits for the next package: the timer
// period, which the pass would otherwise sleep.
constexpr auto kCaughtUpWait = std::chrono::milliseconds(10);
// A round left unfinished by a pass takes more packages at the next pass
// only while its oldest package waited less than this.
constexpr auto kRoundAgeLimit = std::chrono::milliseconds(100);
// Packages taken while the server executes the transaction sent last: as
// many as fit into the time the relay would otherwise wait for its replies.
// The count follows that wait: a wait long enough for another package
// raises it, a wait too short for one lowers it. Too few leave the server
// idle while the next round's packages are taken; too many make it wait
// for the relay, whose next transaction follows the last one's replies.
constexpr size_t kMaxTakenWhileWriting = 16;
constexpr auto kWaitForMore = std::chrono::microseconds(300);
constexpr auto kWaitForFewer = std::chrono::microseconds(50);
// The longest a kept request waits behind values still to be written.
constexpr auto kKeptRequestHold = std::chrono::seconds(1);
// How long the connection may stay unused before it is checked with a PING.
constexpr auto kIdleCheckPeriod = std::chrono::milliseconds(2000);

}  // namespace

CRcvRDWrtRdsThread::CRcvRDWrtRdsThread(const std::vector<redisSrvInfo>& servers)
    : vyx_platform::CTimerThreadBase("CRcvRDWrtRdsThread", static_cast<int>(kCaughtUpWait.count()),
                                     180000, true),
      m_vecRedisSrv(servers) {}

CRcvRDWrtRdsThread::~CRcvRDWrtRdsThread() {
    // No execute() may run while the members below are released.
    quit();
    LOG_INFO("接收实时数据写入redis线程进入析构");
    if (m_ptrRedisConMng) {
        m_ptrRedisConMng->freeRedisCon();
        m_ptrRedisConMng.reset();
    }
    if (m_ptrCommunicator) {
        m_ptrCommunicator->delSub(0, 0);
        m_ptrCommunicator.reset();
    }
    LOG_INFO("接收实时数据写入redis线程退出");
}

int CRcvRDWrtRdsThread::initialize() {
    LOG_INFO("接收实时数据写入redis线程初始化");
    initStatusMap();
    m_ptrCommunicator.reset(new (std::nothrow) vyx_net::CMbCommunicator(nullptr, nullptr));
    if (!m_ptrCommunicator) {
        LOG_ERROR("初始化通讯器指针失败");
        return 1;
    }
    m_ptrRedisConMng.reset(new (std::nothrow) CRedisConMng(m_vecRedisSrv));
    if (!m_ptrRedisConMng) {
        LOG_ERROR("初始化redis连接指针失败");
        return 1;
    }
    m_ptrRedisConMng->setMetricsWriter("relay");
    return 0;
}

void CRcvRDWrtRdsThread::setWriteFence(std::shared_ptr<CWriteFence> fence) {
    CMutexLock lock(m_mutex);
    m_ptrFence = std::move(fence);
}

void CRcvRDWrtRdsThread::setRequestKey(const std::string& key) {
    CMutexLock lock(m_mutex);
    m_strRequestKey = key;
}

int CRcvRDWrtRdsThread::beforeMaster() {
    CMutexLock lock(m_mutex);
    m_bLoadStoredRequest = !m_strRequestKey.empty();
    LOG_INFO("订阅通道:%d", REAL_DATA_CHANNEL);
    if (m_ptrCommunicator && m_ptrCommunicator->addSub(0, REAL_DATA_CHANNEL)) {
        LOG_INFO("订阅通道:%d成功", REAL_DATA_CHANNEL);
    } else {
        LOG_ERROR("订阅通道:%d失败", REAL_DATA_CHANNEL);
    }
    m_bMaster = true;
    fourCtlTableVSAllSub();
    return 0;
}

int CRcvRDWrtRdsThread::beforeSlave() {
    CMutexLock lock(m_mutex);
    m_bMaster = false;
    m_objDpcda.unsubscribeAll();
    if (!m_ptrCommunicator || !m_ptrCommunicator->delSub(0, REAL_DATA_CHANNEL)) {
        LOG_ERROR("取消订阅通道:%d失败", REAL_DATA_CHANNEL);
    }
    return 0;
}

void CRcvRDWrtRdsThread::execute() {
    if (!m_ptrRedisConMng || !m_ptrCommunicator) return;  // not initialised
    vyx_net::CMbMessage msg;
    if (!m_ptrRedisConMng->isRedisConnected()) {
        // A stopping process makes no new connection: no attempt, no lines,
        // and no turn of the loop every period until the thread is told to quit.
        if (vyx_platform::processStopRequested()) return;
        LOG_INFO("*********************连接redis****************");
        const int rc = m_ptrRedisConMng->connectMaster();
        if (rc == 0) {
            LOG_INFO("-----------接收实时数据写入redis线程连接redis成功-----------------");
        } else {
            LOG_WARN("-----------------接收实时数据写入redis线程连接redis失败-------------");
        }
        while (m_ptrCommunicator->recvMsg(msg, 0)) {
            LOG_INFO("丢弃掉redis连接前的消息");
        }
        m_objBacklog.drop();
        if (rc == 0) renewSubscriptions();
        return;
    }
    syncStoredRequest();
    auditValues();

    // A round that the last pass left unfinished takes more packages only
    // while its oldest one is young. A package taken supersedes the
    // waiting values of its points and moves them to the back: taken
    // without a bound, a point that changes often would wait for as long
    // as the relay stays behind.
    const bool resuming = !m_objBacklog.empty();
    bool taking = roundTakesPackages();
    if (!resuming) {
        if (!m_ptrCommunicator->recvMsg(msg, RECV_TIMEOUT_MS)) {
            storeKeptRequest();
            checkIdleConnection();
            return;
        }
        handleMessage(msg);
    }
    const auto start = std::chrono::steady_clock::now();
    m_tpLastExchange = start;
    // In rounds: all that waits (up to the bound) is taken off the bus
    // before any of it is written, so that the values later packages bring
    // again are written once, newest only; the next round begins when the
    // last one is written. Under overload a round grows with the time the
    // last one took: each point's newest value reaches Redis within about
    // two rounds, and a superseded change costs its read only.
    for (;;) {
        if (taking) {
            while (m_objBacklog.size() < kMaxBacklog && m_ptrCommunicator->recvMsg(msg, 0))
                handleMessage(msg);
            taking = false;
        }
        const auto spent = std::chrono::steady_clock::now() - start;
        if (spent >= kPassBudget) break;
        if (m_objBacklog.empty()) {
            // Caught up: the transaction sent last is accounted for now, and
            // the pass waits a timer period for the next package, so that
            // one arriving soon is written at once, not after the timer's
            // sleep. A quiet period ends the pass: the work at its start
            // (keeping a request) waits no longer than it would otherwise.
            finishPendingWrite();
            if (!m_ptrRedisConMng->isRedisConnected()) break;
            const auto left = std::min(
                kCaughtUpWait,
                std::chrono::duration_cast<std::chrono::milliseconds>(kPassBudget - spent));
            if (!m_ptrCommunicator->recvMsg(msg, static_cast<int>(left.count()))) break;
            handleMessage(msg);
            // A message need not bring a batch (another type, a bad
            // package): the backlog is looked at again.
            taking = true;
            continue;
        }
        pipeWriteToRedis();
        if (!m_ptrRedisConMng->isRedisConnected()) break;
        if (m_objBacklog.empty()) taking = true;
    }
    // No transaction, nor fence probe, stays in flight between passes: the
    // connection is used by other calls at the start of a pass.
    finishPendingWrite();
    dropProbe();
    // The kept request goes after the values that were waiting: a large
    // one (megabytes) would hold back the first values of a new book. A
    // pass that ends with a round unfinished leaves it to a later pass, for
    // at most kKeptRequestHold: a relay that overload keeps behind still
    // keeps its request.
    if (m_ptrRedisConMng->isRedisConnected()) {
        bool store = m_objBacklog.empty();
        if (!store) {
            const auto now = std::chrono::steady_clock::now();
            if (!m_bKeptRequestHeld) {
                m_bKeptRequestHeld = true;
                m_tpKeptRequestHeld = now;
            }
            store = now - m_tpKeptRequestHeld >= kKeptRequestHold;
        }
        if (store) {
            m_bKeptRequestHeld = false;
            storeKeptRequest();
        }
    }
    if (!m_ptrRedisConMng->isRedisConnected())
        m_objBacklog.drop();  // the reconnect renews every value
}

bool CRcvRDWrtRdsThread::roundTakesPackages() const {
    return m_objBacklog.empty() ||
           std::chrono::steady_clock::now() - m_objBacklog.oldestTaken() < kRoundAgeLimit;
}

void CRcvRDWrtRdsThread::takeWhileWriting() {
    if (!roundTakesPackages()) return;
    vyx_net::CMbMessage msg;
    for (size_t n = 0; n < m_nTakenWhileWriting && m_objBacklog.size() < kMaxBacklog &&
                       m_ptrCommunicator->recvMsg(msg, 0);
         ++n)
        handleMessage(msg);
}

void CRcvRDWrtRdsThread::followReplyWait(std::chrono::steady_clock::duration waited) {
    if (waited >= kWaitForMore && m_nTakenWhileWriting < kMaxTakenWhileWriting) {
        ++m_nTakenWhileWriting;
    } else if (waited < kWaitForFewer && m_nTakenWhileWriting > 1) {
        --m_nTakenWhileWriting;
    }
}

void CRcvRDWrtRdsThread::checkIdleConnection() {
    const auto now = std::chrono::steady_clock::now();
    if (now - m_tpLastExchange < kIdleCheckPeriod) return;
    m_tpLastExchange = now;
    // Without traffic a lost connection (a restarted or failed-over server)
    // would only be noticed by the next package, which would then be lost.
    // A transport failure marks the connection down; the next pass
    // reconnects and renews the subscriptions. With a fence the check is
    // the fence's own read, which also notices writes taken back from
    // another node while no value changes.
    if (m_ptrFence) {
        uint64_t generation = 0;
        const writeResult gate = fenceGate(*m_ptrRedisConMng, m_ptrFence.get(), generation);
        if (gate == writeResult::failed) {
            LOG_WARN("接收实时数据写入redis线程检测到redis连接已断开");
        } else if (gate == writeResult::done) {
            fenceRelease(*m_ptrRedisConMng, m_ptrFence.get());
            noteGeneration(generation);
        }
        return;
    }
    redisReply* reply = nullptr;
    RedisReplyGuard guard(reply);
    if (m_ptrRedisConMng->runArgs(reply, {"PING"}) != 0)
        LOG_WARN("接收实时数据写入redis线程检测到redis连接已断开");
}

void CRcvRDWrtRdsThread::noteGeneration(uint64_t generation) {
    if (generation == m_ullWrittenGen) return;
    // The first claim after the start follows the subscription of the book,
    // whose current values are on their way: unless packages were dropped
    // meanwhile, nothing needs sending again.
    const bool clean = m_ullWrittenGen == 0 && !m_bDroppedFenced;
    m_ullWrittenGen = generation;
    m_bDroppedFenced = false;
    if (generation != m_ullStoredGen) {
        // Whatever Redis lost or another node wrote, the kept request is
        // this node's again; unless it was written under this very claim
        // (a request booked at the start), which a large one would cost
        // twice.
        CMutexLock lock(m_mutex);
        if (!m_strRequestKey.empty() && !m_strRequestToStore.empty()) m_bStoreRequest = true;
    }
    if (!clean) {
        // Another node may have written, or Redis lost data: every booked
        // value is sent again.
        renewSubscriptions();
    }
}

void CRcvRDWrtRdsThread::setAudit(std::chrono::milliseconds period,
                                  std::shared_ptr<verifiedTimes> times) {
    m_auditPeriod = period;
    m_ptrVerified = std::move(times);
    m_tpNextAudit = std::chrono::steady_clock::now() + period;
}

void CRcvRDWrtRdsThread::auditValues() {
    // Keys checked with one EXISTS: a pass spends well under a millisecond.
    constexpr size_t kAuditChunk = 1000;
    if (m_auditPeriod.count() == 0) return;
    CRedisConMng& redis = *m_ptrRedisConMng;
    if (m_nAuditCursor == kNoSweep) {
        const auto now = std::chrono::steady_clock::now();
        if (now < m_tpNextAudit) return;
        m_tpNextAudit = now + m_auditPeriod;
        std::string request;
        {
            CMutexLock lock(m_mutex);
            if (!m_bMaster) return;
            m_ullAuditBook = m_ullBookGeneration;
            if (!m_strRequestKey.empty() && !m_bStoreRequest) request = m_strRequestToStore;
        }
        // Only the owner, under the generation it writes in, vouches for
        // what Redis holds.
        if (m_ptrFence) {
            uint64_t generation = 0;
            if (fenceGate(redis, m_ptrFence.get(), generation) != writeResult::done) return;
            fenceRelease(redis, m_ptrFence.get());
            if (generation != m_ullWrittenGen) return;
        }
        m_nAuditCursor = 0;
        m_nAuditMissing = 0;
        if (!request.empty()) {
            redisReply* reply = nullptr;
            RedisReplyGuard guard(reply);
            if (redis.runArgs(reply, {"EXISTS", m_strRequestKey}) != 0 || reply == nullptr) {
                m_nAuditCursor = kNoSweep;
                return;
            }
            if (reply->type == REDIS_REPLY_INTEGER && reply->integer == 0) {
                LOG_WARN("redis中保存的订阅请求已丢失，重新写入: %s", m_strRequestKey.c_str());
                metrics::auditRepair("relay");
                if (m_ptrState) announce(m_ptrState->notice("repair", {{"writer", "values"}}));
                CMutexLock lock(m_mutex);
                if (m_strRequestToStore == request) m_bStoreRequest = true;
            }
        }
    }
    std::vector<std::string> args;
    args.reserve(kAuditChunk + 1);
    args.emplace_back("EXISTS");
    bool done = false;
    {
        CMutexLock lock(m_mutex);
        if (m_ullBookGeneration != m_ullAuditBook) {
            // A request replaced the book: its subscriptions bring every
            // value anyway. The next period checks the new book.
            m_nAuditCursor = kNoSweep;
            return;
        }
        size_t slot = m_nAuditCursor;
        const size_t slotTotal = m_objBook.slotCount();
        for (; slot < slotTotal && args.size() <= kAuditChunk; ++slot) {
            const auto s32 = static_cast<uint32_t>(slot);
            const std::string_view key = m_objBook.key(s32);
            if (m_vecSlotSent[slot] == 0 || key.empty()) continue;
            args.emplace_back(key);
        }
        m_nAuditCursor = slot;
        done = slot >= slotTotal;
    }
    if (args.size() > 1) {
        redisReply* reply = nullptr;
        RedisReplyGuard guard(reply);
        if (redis.runArgs(reply, args) != 0 || reply == nullptr ||
            reply->type != REDIS_REPLY_INTEGER) {
            m_nAuditCursor = kNoSweep;  // a lost connection is renewed by the reconnect
            return;
        }
        m_nAuditMissing += (args.size() - 1) - static_cast<size_t>(reply->integer);
    }
    if (done) finishAudit(m_nAuditMissing);
}

void CRcvRDWrtRdsThread::finishAudit(size_t missing) {
    m_nAuditCursor = kNoSweep;
    if (missing == 0) {
        if (m_ptrVerified) m_ptrVerified->values.store(wallClockMs());
        metrics::auditVerified("relay");
        return;
    }
    LOG_WARN("核对redis发现%d个已订阅点的值不存在，重新订阅以写入当前值",
             static_cast<int>(missing));
    metrics::auditRepair("relay");
    if (m_ptrState) announce(m_ptrState->notice("repair", {{"writer", "values"}}));
    renewSubscriptions();
    // The repair is checked soon, not a whole period later.
    m_tpNextAudit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
}

writeResult CRcvRDWrtRdsThread::fencedWrite(const redisCommand& args, uint64_t* written) {
    CRedisConMng& redis = *m_ptrRedisConMng;
    uint64_t generation = 0;
    const writeResult gate = fenceGate(redis, m_ptrFence.get(), generation);
    if (written != nullptr) *written = generation;
    if (gate != writeResult::done) return gate;
    CRedisTxn txn(redis);
    txn.add(args);
    // A discarded transaction (the writes changed hands) is not done.
    return txn.commit() == writeResult::done ? writeResult::done : writeResult::failed;
}

void CRcvRDWrtRdsThread::announce(const std::string& message) {
    if (!m_ptrState) return;
    redisReply* reply = nullptr;
    RedisReplyGuard guard(reply);
    m_ptrRedisConMng->runArgs(reply, {"PUBLISH", m_ptrState->channel, message});
}

void CRcvRDWrtRdsThread::syncStoredRequest() {
    bool load = false;
    size_t booked = 0;
    bool bookNotice = false;
    {
        CMutexLock lock(m_mutex);
        bookNotice = m_bBookNotice && m_bMaster;
        booked = m_nBookedNotice;
        if (bookNotice) m_bBookNotice = false;
    }
    if (bookNotice && m_ptrState) {
        announce(m_ptrState->notice("book", {}, "points", static_cast<long long>(booked)));
    }
    {
        CMutexLock lock(m_mutex);
        if (m_strRequestKey.empty() || !m_bMaster) return;
        load = m_bLoadStoredRequest;
        if (load && m_bRequestSeen) {
            // A request came since the start: it is newer than the kept one.
            load = m_bLoadStoredRequest = false;
        }
    }
    if (load) {
        redisReply* reply = nullptr;
        RedisReplyGuard guard(reply);
        if (m_ptrRedisConMng->runArgs(reply, {"GET", m_strRequestKey}) != 0 || reply == nullptr) {
            return;  // connection lost; tried again after the reconnect
        }
        loadClientRequests();
        CMutexLock lock(m_mutex);
        m_bLoadStoredRequest = false;
        if (reply->type == REDIS_REPLY_STRING && !m_bRequestSeen) {
            LOG_INFO("按redis中保存的订阅请求重新订阅,长度:%d", static_cast<int>(reply->len));
            // What is kept is what the book follows, written again when
            // Redis loses it.
            m_strRequestToStore.assign(reply->str, reply->len);
            if (!bookRequest(m_strRequestToStore)) m_strRequestToStore = "[]";
            m_bBookNotice = true;
            m_nBookedNotice = m_objBook.pointCount();
        }
    }
    writeClientRequests();
    expireClients();
}

void CRcvRDWrtRdsThread::storeKeptRequest() {
    std::string store;
    {
        CMutexLock lock(m_mutex);
        if (m_strRequestKey.empty() || !m_bMaster || m_bLoadStoredRequest) return;
        if (m_bStoreRequest) store = m_strRequestToStore;
    }
    if (!store.empty()) {
        uint64_t generation = 0;
        if (fencedWrite({"SET", m_strRequestKey, store}, &generation) != writeResult::done) return;
        m_ullStoredGen = generation;
        CMutexLock lock(m_mutex);
        if (m_strRequestToStore == store) m_bStoreRequest = false;
    }
}

void CRcvRDWrtRdsThread::handleMessage(const vyx_net::CMbMessage& msg) {
    if (msg.getChannelID() != REAL_DATA_CHANNEL) {
        LOG_WARN("接收到未订阅的通道的数据，通道ID：%d", msg.getChannelID());
        return;
    }
    if (msg.getMsgType() != REAL_DATA_MSG_TYPE) {
        LOG_INFO("接收到未知消息类型,通道：%d，类型:%d", REAL_DATA_CHANNEL, msg.getMsgType());
        return;
    }
    LOG_INFO("接收到订阅的实时数据,通道：%d，类型:%d", REAL_DATA_CHANNEL, REAL_DATA_MSG_TYPE);
    m_ptrBatch = m_objBacklog.takeSpare();
    const bool parsed = parserMsg(msg);
    {
        CMutexLock lock(m_mutex);
        // A request replaced the book: what waits was made from the old one
        // (and the new subscriptions bring every current value).
        m_objBacklog.follow(m_ullBookGeneration);
        m_ptrBatch->bookGeneration = m_ullBookGeneration;
        if (parsed) convertLists();
    }
    m_objBacklog.push(std::move(m_ptrBatch));
}

void CRcvRDWrtRdsThread::renewSubscriptions() {
    CMutexLock lock(m_mutex);
    if (!m_bMaster || m_objBook.empty()) return;
    LOG_INFO("redis连接已建立，重新订阅已登记的点以写入当前值");
    m_objDpcda.unsubscribeAll();
    fourCtlTableVSAllSub();
}

void CRcvRDWrtRdsThread::dealJsonAddSub(const std::string& json) {
    if (isClientRequestText(json)) {
        dealClientRequest(json);
        return;
    }
    // Parsing, the description look-ups and making the new book touch no
    // member: they run before the lock is taken, so that values keep
    // flowing meanwhile. The old book is released after the lock.
    const auto start = std::chrono::steady_clock::now();
    subInfo info;
    const bool parsed = prepareRequest(json, info);
    CValueBook book;
    buildBook(info, book);
    CMutexLock lock(m_mutex);
    m_bRequestSeen = true;
    m_stAnonymous = std::move(info);
    if (m_objClients.empty()) {
        installBook(book);
    } else {
        installUnion();  // the clients' sets stay booked beside it
    }
    const size_t booked = m_objBook.pointCount();
    LOG_INFO("订阅请求登记完成:%d个点,耗时%dms", static_cast<int>(booked),
             static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count()));
    m_bBookNotice = true;
    m_nBookedNotice = booked;
    // What is kept is what the book now follows: a refused request leaves
    // nothing booked, so it is kept as the empty request.
    m_strRequestToStore = parsed ? json : "[]";
    m_bStoreRequest = !m_strRequestKey.empty();
}

bool CRcvRDWrtRdsThread::bookRequest(const std::string& json) {
    subInfo info;
    const bool parsed = prepareRequest(json, info);
    m_stAnonymous = std::move(info);
    installUnion();
    return parsed;
}

void CRcvRDWrtRdsThread::installUnion() {
    subInfo all;
    all.items = m_stAnonymous.items;
    m_objClients.appendItems(all.items);
    CValueBook book;
    buildBook(all, book);
    installBook(book);
    m_bBookNotice = true;
    m_nBookedNotice = m_objBook.pointCount();
}

void CRcvRDWrtRdsThread::dealClientRequest(const std::string& json) {
    clientRequest req;
    std::string error;
    std::vector<refusedPoint> refused;
    subInfo info;
    size_t booked = 0;
    if (!parseClientRequest(json, req, error)) {
        LOG_WARN("客户订阅请求被拒绝(%s): %.64s", error.c_str(), json.c_str());
    } else {
        // The descriptions are looked up outside the lock, as for the
        // anonymous request; each entry not booked is reported.
        std::vector<char> found;
        if (!prepareRequest(req.points, info, &found)) {
            error = "\"points\" is not a JSON array";
        } else {
            rapidjson::Document points;
            points.Parse(req.points.c_str(), req.points.size());
            subInfo kept;
            for (size_t i = 0; i < info.items.size(); ++i) {
                const auto& p = points[static_cast<rapidjson::SizeType>(i)];
                const std::string name = p.IsString() ? p.GetString() : "(not a text)";
                if (!isValidSubItem(info.items[i])) {
                    refused.push_back({name, "not an address A.B.N.C with N in 0..3"});
                } else if (i >= found.size() || found[i] == 0) {
                    refused.push_back({name, "unknown point"});
                } else {
                    kept.items.push_back(std::move(info.items[i]));
                }
            }
            info = std::move(kept);
            std::set<std::pair<std::string, std::string>> distinct;
            for (const subItem& item : info.items)
                distinct.emplace(item.table, item.tag);
            booked = distinct.size();
        }
    }
    CMutexLock lock(m_mutex);
    if (req.client.empty()) return;  // nobody to answer
    const auto lease = std::chrono::seconds(req.leaseS);
    if (error.empty()) {
        m_objClients.put(req.client, std::move(info), std::chrono::steady_clock::now() + lease);
        installUnion();
        LOG_INFO("客户[%s]订阅登记完成:%d个点,拒绝%d个,租期%d秒", req.client.c_str(),
                 static_cast<int>(booked), static_cast<int>(refused.size()), req.leaseS);
    }
    // The master keeps the set and answers; a slave books it only (the
    // kept set is read again when it becomes master).
    if (m_strRequestKey.empty() || !m_bMaster) return;
    clientWrite write;
    if (error.empty()) write.requestKey = m_strRequestKey + ":" + req.client;
    write.requestText = req.points;
    write.replyKey = replyKeyPrefix() + req.client;
    write.replyText = clientReplyJson(req.client, booked, refused, error);
    write.leaseS = req.leaseS;
    m_vecClientWrites.push_back(std::move(write));
}

std::string CRcvRDWrtRdsThread::replyKeyPrefix() const {
    // "qorvane:request:<app>" -> "qorvane:reply:<app>:"
    return REPLY_KEY_PREFIX + m_strRequestKey.substr(REQUEST_KEY_PREFIX.size()) + ":";
}

void CRcvRDWrtRdsThread::expireClients() {
    CMutexLock lock(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    if (m_objClients.empty() || m_objClients.nextDeadline() > now) return;
    std::vector<std::string> gone;
    m_objClients.expire(now, gone);
    for (const std::string& client : gone)
        LOG_INFO("客户[%s]的订阅租期已到，取消其订阅", client.c_str());
    installUnion();
}

void CRcvRDWrtRdsThread::loadClientRequests() {
    // The kept sets of the clients whose lease still runs: "<request key>:*".
    std::vector<std::pair<std::string, std::string>> kept;  // client, points
    std::vector<long long> ttls;
    const std::string prefix = m_strRequestKey + ":";
    std::string cursor = "0";
    do {
        redisReply* reply = nullptr;
        RedisReplyGuard guard(reply);
        if (m_ptrRedisConMng->runArgs(
                reply, {"SCAN", cursor, "MATCH", prefix + "*", "COUNT", "1000"}) != 0 ||
            reply == nullptr || reply->type != REDIS_REPLY_ARRAY || reply->elements != 2) {
            return;
        }
        cursor.assign(reply->element[0]->str, reply->element[0]->len);
        for (size_t i = 0; i < reply->element[1]->elements; ++i) {
            const redisReply* key = reply->element[1]->element[i];
            const std::string name(key->str, key->len);
            redisReply* value = nullptr;
            RedisReplyGuard valueGuard(value);
            redisReply* ttl = nullptr;
            RedisReplyGuard ttlGuard(ttl);
            if (m_ptrRedisConMng->runArgs(value, {"GET", name}) != 0 ||
                m_ptrRedisConMng->runArgs(ttl, {"PTTL", name}) != 0)
                return;
            if (value == nullptr || value->type != REDIS_REPLY_STRING || ttl == nullptr ||
                ttl->type != REDIS_REPLY_INTEGER || ttl->integer <= 0)
                continue;
            kept.emplace_back(name.substr(prefix.size()), std::string(value->str, value->len));
            ttls.push_back(ttl->integer);
        }
    } while (cursor != "0");
    if (kept.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    CMutexLock lock(m_mutex);
    for (size_t i = 0; i < kept.size(); ++i) {
        subInfo info;
        std::vector<char> found;
        if (!prepareRequest(kept[i].second, info, &found)) continue;
        subInfo valid;
        for (size_t k = 0; k < info.items.size(); ++k)
            if (isValidSubItem(info.items[k]) && k < found.size() && found[k] != 0)
                valid.items.push_back(std::move(info.items[k]));
        m_objClients.put(kept[i].first, std::move(valid), now + std::chrono::milliseconds(ttls[i]));
    }
    LOG_INFO("按redis中保存的%d个客户订阅重新订阅", static_cast<int>(kept.size()));
    installUnion();
}

void CRcvRDWrtRdsThread::writeClientRequests() {
    std::vector<clientWrite> writes;
    {
        CMutexLock lock(m_mutex);
        writes.swap(m_vecClientWrites);
    }
    for (size_t i = 0; i < writes.size(); ++i) {
        const clientWrite& w = writes[i];
        const std::string lease = std::to_string(w.leaseS);
        writeResult rc = writeResult::done;
        if (!w.requestKey.empty())
            rc = fencedWrite({"SET", w.requestKey, w.requestText, "EX", lease});
        if (rc == writeResult::done)
            rc = fencedWrite({"SET", w.replyKey, w.replyText, "EX", lease});
        if (rc == writeResult::failed) {
            // The connection failed: the rest waits for the next pass.
            CMutexLock lock(m_mutex);
            m_vecClientWrites.insert(m_vecClientWrites.begin(),
                                     writes.begin() + static_cast<long>(i), writes.end());
            return;
        }
        if (rc == writeResult::done) {
            redisReply* reply = nullptr;
            RedisReplyGuard guard(reply);
            m_ptrRedisConMng->runArgs(reply, {"PUBLISH", w.replyKey, w.replyText});
        }
    }
}

bool CRcvRDWrtRdsThread::prepareRequest(const std::string& json, subInfo& info,
                                        std::vector<char>* found) {
    std::string error;
    if (!CRealDataSubJson().parse(json, info, error)) {
        LOG_ERROR("解析订阅消息失败,原因：%s", error.c_str());
        return false;
    }
    if (found != nullptr) found->assign(info.items.size(), 0);
    if (info.items.empty()) return true;
    vyx_dbms::CDbApi db(vyx_dbms::DB_CONN_DEFAULT);
    if (!db.open()) {
        LOG_ERROR("获取点描述,打开关系库连接失败: %s",
                  db.getLastErrorString().toStdString().c_str());
        info.items.clear();  // nothing is booked
        return true;
    }
    // Per table: many points are looked up with one query over the table,
    // a few with one query each.
    std::map<std::string, std::vector<subItem*>> byTable;
    for (subItem& item : info.items) {
        if (isValidSubItem(item)) byTable[item.table].push_back(&item);
    }
    for (auto& [table, items] : byTable) {
        if (items.size() < kDescBatchMin || !queryTableDesc(table, items, db, found, info)) {
            for (subItem* item : items) {
                const bool known = queryPointDesc(*item, db);
                if (found != nullptr)
                    (*found)[static_cast<size_t>(item - info.items.data())] = known;
            }
        }
    }
    return true;
}

void CRcvRDWrtRdsThread::buildBook(const subInfo& info, CValueBook& book) {
    size_t textBytes = 0;
    for (const subItem& item : info.items)
        textBytes += item.tag.size() + item.desc.size();
    book.reserve(info.items.size(), textBytes);
    for (const subItem& item : info.items) {
        if (isValidSubItem(item)) addSubItem(item, book);
    }
}

void CRcvRDWrtRdsThread::installBook(CValueBook& book) {
    m_objDpcda.unsubscribeAll();
    m_objBook.swap(book);
    m_vecSlotSent.assign(m_objBook.slotCount(), 0);
    m_nSlotsUnsent = m_vecSlotSent.size();
    // Values converted from the old book are not written any more.
    ++m_ullBookGeneration;
    LOG_INFO("取消全部订阅");
    std::string table;
    std::string tag;
    for (const CValueBook::entryName& name : m_objBook.order()) {
        table.assign(name.first);
        tag.assign(name.second);
        subscribePoint(table, tag);
    }
}

bool CRcvRDWrtRdsThread::queryTableDesc(const std::string& table,
                                        const std::vector<subItem*>& items, vyx_dbms::CDbApi& db,
                                        std::vector<char>* found, const subInfo& info) {
    QList<QString> columns;
    columns.append(QStringLiteral("TAG_NAME"));
    columns.append(QStringLiteral("DESCRIPTION"));
    QSqlQuery query;
    if (!db.select(QString::fromStdString(table), columns, vyx_dbms::CDbCondition(), query)) {
        LOG_WARN("批量获取表%s的点描述失败(%s)，逐点查询", table.c_str(),
                 db.getLastErrorString().toStdString().c_str());
        return false;
    }
    // Tag -> its first item, which takes the row's description; a later
    // item of the same tag shares it. The relay's point index serves as the
    // map: every item and every row of the table is looked up, each with
    // one hash and mostly one probe into a flat table.
    const size_t n = items.size();
    CPointIndex first;
    first.reserve(n);
    std::vector<uint32_t> firstOf(n);
    for (size_t i = 0; i < n; ++i) {
        const std::string& tag = items[i]->tag;
        if (first.insert(0, tag, static_cast<uint32_t>(i), false)) {
            firstOf[i] = static_cast<uint32_t>(i);
        } else {
            const CPointIndex::entry* e = first.find(0, tag);
            // Only a tag too long for the index is neither: it has no row.
            firstOf[i] = e != nullptr ? e->slot : static_cast<uint32_t>(i);
        }
    }
    std::vector<char> known(n, 0);
    size_t open = first.size();
    while (open > 0 && query.next()) {
        const QByteArray tag = query.value(0).toString().toUtf8();
        const CPointIndex::entry* e =
            first.find(0, std::string_view(tag.constData(), static_cast<size_t>(tag.size())));
        if (e == nullptr || known[e->slot] != 0) continue;
        const QByteArray desc = query.value(1).toString().toUtf8();
        items[e->slot]->desc.assign(desc.constData(), static_cast<size_t>(desc.size()));
        known[e->slot] = 1;
        --open;
    }
    // The database interface promises only what a condition on TAG_NAME
    // selects; the read over the table is a shortcut. A tag it did not
    // bring is asked for by its own condition, so that a database that
    // reads an empty condition otherwise (no rows, some rows) still gives
    // every point its description ("null" for a point without a row).
    for (size_t i = 0; i < n; ++i) {
        if (firstOf[i] != i || known[i] != 0) continue;
        items[i]->desc = "null";  // kept if the query fails
        known[i] = queryPointDesc(*items[i], db) ? 1 : 0;
    }
    for (size_t i = 0; i < n; ++i) {
        if (firstOf[i] != i) items[i]->desc = items[firstOf[i]]->desc;
        if (found != nullptr)
            (*found)[static_cast<size_t>(items[i] - info.items.data())] = known[firstOf[i]];
    }
    return true;
}

bool CRcvRDWrtRdsThread::isValidSubItem(const subItem& item) const {
    if (item.column != COLUMN_VALUE && item.column != COLUMN_STATUS) return false;
    return item.table == TABLE_DIGITAL || item.table == TABLE_ANALOG ||
           item.table == TABLE_ACCUML || item.table == TABLE_MIX;
}

bool CRcvRDWrtRdsThread::queryPointDesc(subItem& item, vyx_dbms::CDbApi& db) {
    QList<QString> columns;
    columns.append(QStringLiteral("DESCRIPTION"));
    vyx_dbms::CDbCondition cond;
    cond.colName = QStringLiteral("TAG_NAME");
    cond.value = QVariant(QString::fromStdString(item.tag));
    cond.compare = 2;
    cond.logic = 1;
    QSqlQuery query;
    if (!db.select(QString::fromStdString(item.table), columns, cond, query)) {
        LOG_ERROR("获取点描述失败： %s, 原因: %s", item.tag.c_str(),
                  db.getLastErrorString().toStdString().c_str());
        return false;
    }
    if (query.next()) {
        item.desc = query.value(0).toString().toStdString();
        return true;
    }
    item.desc = "null";
    return false;
}

void CRcvRDWrtRdsThread::addSubItem(const subItem& item, CValueBook& book) {
    book.add(item);
}

void CRcvRDWrtRdsThread::subscribePoint(const std::string& table, const std::string& tag) {
    if (!m_bMaster) return;
    m_objDpcda.subscribe(table, tag, COLUMN_VALUE);
    m_objDpcda.subscribe(table, tag, COLUMN_STATUS);
}

void CRcvRDWrtRdsThread::fourCtlTableVSAllSub() {
    // Table by table, in the order of their names.
    std::map<std::string_view, std::vector<std::string_view>> byTable;
    for (const CValueBook::entryName& name : m_objBook.order())
        byTable[name.first].push_back(name.second);
    std::string table;
    std::string tag;
    for (const auto& entry : byTable) {
        table.assign(entry.first);
        for (const std::string_view point : entry.second) {
            tag.assign(point);
            subscribePoint(table, tag);
        }
        LOG_INFO("订阅[%s]全变化数据:%d", table.c_str(), static_cast<int>(entry.second.size()));
    }
}

bool CRcvRDWrtRdsThread::findSubPoint(const std::string& table, const std::string& tag,
                                      std::string& desc) {
    return m_objBook.find(table, tag, desc);
}

bool CRcvRDWrtRdsThread::lookupBookedPoint(const std::string& table, const std::string& tag,
                                           std::string& desc) {
    CMutexLock lock(m_mutex);
    return findSubPoint(table, tag, desc);
}

size_t CRcvRDWrtRdsThread::bookedPointCount() {
    CMutexLock lock(m_mutex);
    return m_objBook.pointCount();
}

}  // namespace vyx_service
