#include "mirror/CMirrorCore.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "common/MemoryTrim.h"
#include "common/RedisLayout.h"
#include "common/WallClock.h"
#include "metrics/QvMetrics.h"
#include "platform/PlatformLog.h"
#include "redis/RedisReplyGuard.h"

namespace vyx_service {
namespace {

// Records read back with one MGET by the audit.
constexpr size_t kAuditChunk = 1000;
// Most indexes a mirror has.
constexpr size_t kMaxIndexes = 8;

// True when a PING on the connection is answered; otherwise `reason` says why.
bool pingAnswered(CRedisConMng& con, std::string& reason) {
    redisReply* reply = nullptr;
    RedisReplyGuard guard(reply);
    if (con.runArgs(reply, {"PING"}) != 0) {
        reason = "PING执行失败";
        return false;
    }
    if (reply == nullptr) {
        reason = "PING应答指针为NULL";
        return false;
    }
    if (reply->type != REDIS_REPLY_STATUS) {
        reason = std::string("PING应答错误:") + (reply->str != nullptr ? reply->str : "");
        return false;
    }
    return true;
}

// An index entry's score as the copy would have written it.
double scoreValue(const indexScore& score) {
    return score.asUnsigned ? static_cast<double>(static_cast<uint64_t>(score.value))
                            : static_cast<double>(score.value);
}

// What the audit compares per record: its id and its scores.
struct auditRow {
    uint64_t id;
    double score[kMaxIndexes];
};

// What the audit found.
struct auditFindings {
    size_t recordsMissing = 0;
    size_t recordsDiffer = 0;
    struct index {
        size_t missing = 0;
        size_t extra = 0;
        size_t score = 0;
    };
    std::vector<index> indexes;

    bool equal() const {
        if (recordsMissing != 0 || recordsDiffer != 0) return false;
        for (const index& i : indexes)
            if (i.missing != 0 || i.extra != 0 || i.score != 0) return false;
        return true;
    }
    // "记录缺失2条、内容不符1条; 索引alm:in:priority缺2个、多0个、分值不符0个"
    std::string text(const std::vector<std::string>& keys) const {
        std::string out = "记录缺失" + std::to_string(recordsMissing) + "条、内容不符" +
                          std::to_string(recordsDiffer) + "条";
        for (size_t i = 0; i < indexes.size(); ++i) {
            const index& x = indexes[i];
            if (x.missing == 0 && x.extra == 0 && x.score == 0) continue;
            out += "; 索引" + keys[i] + "缺" + std::to_string(x.missing) + "个、多" +
                   std::to_string(x.extra) + "个、分值不符" + std::to_string(x.score) + "个";
        }
        return out;
    }
};

bool parseId(const char* text, size_t len, uint64_t& id) {
    const auto res = std::from_chars(text, text + len, id);
    return res.ec == std::errc() && res.ptr == text + len && len > 0;
}

// A score as Redis writes it (at most 17 significant digits and an
// exponent); a longer text is no score the copy wrote: NaN, unequal to all.
double parseScore(const char* text, size_t len) {
    char buf[64];
    if (len >= sizeof(buf)) return std::numeric_limits<double>::quiet_NaN();
    std::memcpy(buf, text, len);
    buf[len] = '\0';
    return std::strtod(buf, nullptr);
}

}  // namespace

CMirrorCore::CMirrorCore(mirrorLayout layout, mirrorTexts texts)
    : m_stLayout(std::move(layout)), m_stTexts(texts) {}

int CMirrorCore::initialize(const std::vector<redisSrvInfo>& servers) {
    if (m_ptrRedisConMng) return 0;
    m_ptrRedisConMng.reset(new (std::nothrow) CRedisConMng(servers));
    if (!m_ptrRedisConMng) {
        LOG_ERROR("%s", m_stTexts.createFailed);
        return 1;
    }
    m_ptrRedisConMng->setMetricsWriter(m_stLayout.writer);
    return 0;
}

void CMirrorCore::release() {
    if (m_ptrRedisConMng) {
        m_ptrRedisConMng->freeRedisCon();
        m_ptrRedisConMng.reset();
    }
}

void CMirrorCore::setWriteFence(std::shared_ptr<CWriteFence> fence) {
    m_stSync.fence = std::move(fence);
}

void CMirrorCore::setServiceState(std::shared_ptr<const serviceState> state) {
    m_ptrState = std::move(state);
}

void CMirrorCore::stamp(CRedisTxn& txn, txnPart part) const {
    if (!m_ptrState) return;
    txn.add({"INCR", m_stLayout.versionKey});
    const bool first = part == txnPart::rewriteFirst || part == txnPart::rewriteWhole;
    const bool last = part == txnPart::rewriteLast || part == txnPart::rewriteWhole;
    if (first) {
        if (part == txnPart::rewriteFirst && !m_stLayout.rewritingKey.empty()) {
            txn.add({"SET", m_stLayout.rewritingKey, m_ptrState->token, "EX",
                     std::to_string(kRewritingExpirySeconds)});
        }
        txn.add(
            {"PUBLISH", m_ptrState->channel,
             m_ptrState->notice("rewrite", {{"list", m_stLayout.listName}, {"phase", "begin"}})});
    }
    if (last) {
        if (part == txnPart::rewriteLast && !m_stLayout.rewritingKey.empty()) {
            txn.add({"DEL", m_stLayout.rewritingKey});
        }
        txn.add({"PUBLISH", m_ptrState->channel,
                 m_ptrState->notice("rewrite", {{"list", m_stLayout.listName}, {"phase", "end"}})});
    }
}

void CMirrorCore::setAudit(std::chrono::milliseconds period, std::shared_ptr<verifiedTimes> times) {
    m_auditPeriod = period;
    m_ptrVerified = std::move(times);
    m_tpNextAudit = std::chrono::steady_clock::now() + period;
}

void CMirrorCore::expectFullList() {
    m_stSync.haveFullList = false;
}

// ---------------------------------------------------------------------------
// Handlers.

void CMirrorCore::settle(writeResult result, const mirrorResultTexts& texts) {
    if (result == writeResult::fenced) {
        m_bNeedAllSync = true;
    } else if (result != writeResult::done) {
        m_bNeedAllSync = true;
        QV_LOG(texts.failLevel, "%s", texts.failed);
    } else {
        QV_LOG(texts.doneLevel, "%s", texts.done);
    }
}

void CMirrorCore::writeFullList(CMirrorRecords& records, const char* startText,
                                const mirrorResultTexts& result) {
    m_stSync.haveFullList = true;
    m_stSync.idsUnverified = true;
    if (!m_stSync.connectedOnce && !connected()) {
        // Nothing failed: the supervisor writes the list once connected.
        m_bNeedAllSync = true;
        LOG_INFO("%s", m_stTexts.deferred);
        return;
    }
    LOG_INFO("%s", startText);
    settle(rewriteAll(records), result);
}

writeResult CMirrorCore::writeChange(const CMirrorChange& change, CMirrorRecords& records,
                                     bool trace) {
    if (!connected()) {
        return writeResult::failed;
    }
    uint64_t generation = 0;
    const writeResult gate = fenceGate(*m_ptrRedisConMng, m_stSync.fence.get(), generation);
    if (gate == writeResult::fenced) {
        return writeResult::fenced;
    }
    if (gate == writeResult::done && generation != m_stSync.writtenGen) {
        // A new write generation: the change alone would not make Redis
        // equal the copy. Without the platform's full list there is nothing
        // true to write whole: Redis keeps what it holds until it comes.
        fenceRelease(*m_ptrRedisConMng, m_stSync.fence.get());
        if (!m_stSync.haveFullList) {
            return writeResult::fenced;
        }
        return rewriteAll(records);
    }
    const bool written =
        gate == writeResult::done &&
        change.commit(*m_ptrRedisConMng, m_stLayout.updateNotice, trace,
                      [this](CRedisTxn& txn) { stamp(txn, txnPart::change); }) == 0;
    if (!written) {
        LOG_ERROR("%s", m_stTexts.updateFailed);
        return writeResult::failed;
    }
    metrics::mirrorChangeWritten(m_stLayout.writer);
    return writeResult::done;
}

// ---------------------------------------------------------------------------
// Full-rewrite helpers.

writeResult CMirrorCore::rewriteAll(CMirrorRecords& records) {
    m_bTrimDue = true;
    return records.writeAll();
}

void CMirrorCore::trimFreed() {
    if (m_bTrimDue) {
        m_bTrimDue = false;
        trimFreedMemory();
    }
}

writeResult CMirrorCore::prepareRewrite(CMirrorRecords& records, std::vector<uint64_t>& stale) {
    stale.clear();
    if (!connected()) {
        return writeResult::failed;
    }
    std::vector<uint64_t> present;
    if (scanRecordIds(*m_ptrRedisConMng, m_stLayout.recordPrefix, present) != 0) {
        LOG_WARN("%s", m_stTexts.idsFailed);
        return writeResult::failed;
    }
    const uint64_t highest = present.empty() ? 0 : present.back();
    if (highest > m_ullId) {
        m_ullId = highest;
    }
    if (m_stSync.idsUnverified) {
        m_stSync.idsUnverified = false;
        if (!present.empty() && records.lowestId() <= highest) {
            // Redis holds records (of an earlier run or another node) whose
            // ids the copy reuses: every record takes a fresh id above all
            // of them, so an id never names two different records.
            records.renumber(*this);
            LOG_INFO(m_stTexts.renumbered, static_cast<unsigned long long>(highest));
        }
    }
    // Every record Redis holds that the copy does not write again goes,
    // indexed or not (a rewrite cut short leaves records no index lists).
    std::vector<uint64_t> kept;
    kept.reserve(records.recordCount());
    records.collectIds(kept);
    std::sort(kept.begin(), kept.end());
    stale.reserve(present.size());
    std::set_difference(present.begin(), present.end(), kept.begin(), kept.end(),
                        std::back_inserter(stale));
    return writeResult::done;
}

writeResult CMirrorCore::rewriteGate(bool first, uint64_t& generation, bool probeSent) {
    uint64_t current = 0;
    const writeResult gate = fenceGate(*m_ptrRedisConMng, m_stSync.fence.get(), current, probeSent);
    if (gate != writeResult::done) {
        return gate;
    }
    if (first) {
        generation = current;
    } else if (current != generation) {
        // The writes were lost and taken back in between: another node may
        // have written, so this rewrite starts over later.
        fenceRelease(*m_ptrRedisConMng, m_stSync.fence.get());
        return writeResult::failed;
    }
    return writeResult::done;
}

bool CMirrorCore::queueProbe() {
    return m_stSync.fence && connected() && m_stSync.fence->sendProbe(*m_ptrRedisConMng) == 0;
}

void CMirrorCore::dropProbe() {
    if (m_stSync.fence) {
        m_stSync.fence->dropProbe(*m_ptrRedisConMng);
    }
}

// ---------------------------------------------------------------------------
// Supervisor entries.

int CMirrorCore::reconnect() {
    const int result = reconnectOnce();
    if (result == 0) {
        m_stSync.connectedOnce = true;
    }
    return result;
}

int CMirrorCore::reconnectOnce() {
    const mirrorSupervisorTexts& texts = m_stTexts.supervisor;
    CRedisConMng* con = m_ptrRedisConMng.get();
    if (con == nullptr) {
        LOG_WARN("%s", texts.reconnectFailed);
        return 1;
    }
    if (con->isRedisConnected()) {
        // While writes are failing (a rewrite is due) the server must still
        // accept writes: a master turned replica answers PING but refuses
        // every write, and only a new probe finds the new master.
        std::string reason;
        const bool alive = m_bNeedAllSync ? con->writeToMaster() == 0 : pingAnswered(*con, reason);
        if (alive) {
            return 0;
        }
        if (m_bNeedAllSync) {
            reason = "服务器不接受写入";
        }
        LOG_WARN("%s:%s", texts.connectionLost, reason.c_str());
        if (con->isRedisConnected()) {
            con->setRedisDisConnected();
        }
    }
    if (con->connectMaster() != 0) {
        LOG_WARN("%s", texts.reconnectFailed);
        return 1;
    }
    // The server may have restarted empty or be another one after a
    // failover: what it holds is unknown, so the whole list is rewritten.
    m_bNeedAllSync = true;
    LOG_INFO("%s", texts.reconnected);
    return 0;
}

writeResult CMirrorCore::checkOwnershipChange() {
    if (!m_stSync.fence || !connected()) return writeResult::done;
    uint64_t generation = 0;
    const writeResult gate = fenceGate(*m_ptrRedisConMng, m_stSync.fence.get(), generation);
    if (gate != writeResult::done) return gate;
    fenceRelease(*m_ptrRedisConMng, m_stSync.fence.get());
    if (generation != m_stSync.writtenGen) m_bNeedAllSync = true;
    return writeResult::done;
}

int CMirrorCore::resync(CMirrorRecords& records) {
    trimFreed();
    if (m_stSync.haveFullList && checkOwnershipChange() != writeResult::done) {
        return 1;
    }
    if (m_bNeedAllSync) {
        if (!m_stSync.haveFullList) {
            // Nothing true to write yet; the full list, when it comes, is
            // written whole by its handler.
            m_bNeedAllSync = false;
            return 0;
        }
        if (!connected()) {
            return 1;
        }
        return runResync(records);
    }
    if (m_auditPeriod.count() > 0 && std::chrono::steady_clock::now() >= m_tpNextAudit) {
        return audit(records);
    }
    return 0;
}

int CMirrorCore::runResync(CMirrorRecords& records) {
    const mirrorSupervisorTexts& texts = m_stTexts.supervisor;
    LOG_INFO("%s", texts.resyncStarted);
    const writeResult result = rewriteAll(records);
    trimFreed();
    if (result == writeResult::fenced) {
        return 1;
    }
    if (result != writeResult::done) {
        LOG_ERROR("%s", texts.resyncFailed);
        return 1;
    }
    m_bNeedAllSync = false;
    metrics::fullRewrite(m_stLayout.writer);
    LOG_INFO("%s", texts.resyncDone);
    return 0;
}

// ---------------------------------------------------------------------------
// Audit.

int CMirrorCore::audit(CMirrorRecords& records) {
    const auto now = std::chrono::steady_clock::now();
    m_tpNextAudit = now + m_auditPeriod;
    if (!m_stSync.haveFullList || !connected()) {
        return 0;
    }
    CRedisConMng& con = *m_ptrRedisConMng;
    // Only the owner of the writes, under the generation it last wrote
    // whole, can say Redis is its copy (checkOwnershipChange just ran).
    uint64_t generation = 0;
    const writeResult gate = fenceGate(con, m_stSync.fence.get(), generation);
    if (gate != writeResult::done) {
        return gate == writeResult::fenced ? 0 : 1;
    }
    fenceRelease(con, m_stSync.fence.get());
    if (generation != m_stSync.writtenGen) {
        return 0;
    }

    const std::vector<std::string>& keys = m_stLayout.indexKeys;
    const size_t indexCount = std::min(keys.size(), kMaxIndexes);
    auditFindings found;
    found.indexes.resize(indexCount);
    bool failed = false;

    // 1. Records: read back in chunks and compared with the copy's texts.
    std::vector<auditRow> rows;
    rows.reserve(records.recordCount());
    std::vector<std::string> mget;
    mget.reserve(kAuditChunk + 1);
    std::vector<std::string> texts;
    texts.reserve(kAuditChunk);
    auto compareChunk = [&]() {
        if (texts.empty() || failed) return;
        redisReply* reply = nullptr;
        RedisReplyGuard guard(reply);
        mget.front() = "MGET";
        if (con.runArgs(reply, mget) != 0 || reply == nullptr || reply->type != REDIS_REPLY_ARRAY ||
            reply->elements != texts.size()) {
            failed = true;
        } else {
            for (size_t i = 0; i < texts.size(); ++i) {
                const redisReply* r = reply->element[i];
                if (r == nullptr || r->type != REDIS_REPLY_STRING) {
                    ++found.recordsMissing;
                } else if (texts[i].compare(0, std::string::npos, r->str, r->len) != 0) {
                    ++found.recordsDiffer;
                }
            }
        }
        mget.resize(1);
        texts.clear();
    };
    mget.emplace_back("MGET");
    records.forEachRecord([&](uint64_t id, const std::string& json, const indexScore* scores) {
        auditRow row;
        row.id = id;
        for (size_t i = 0; i < indexCount; ++i)
            row.score[i] = scoreValue(scores[i]);
        rows.push_back(row);
        std::string key = m_stLayout.recordPrefix;
        appendDecimal(key, id);
        mget.push_back(std::move(key));
        texts.push_back(json);
        if (texts.size() == kAuditChunk) compareChunk();
    });
    compareChunk();

    // 2. Indexes: every member and score against the copy's ids and scores.
    // Each index is read whole, its members compared as they arrive: the
    // reply of a large index is not held as objects (two allocations per
    // member and per score).
    std::sort(rows.begin(), rows.end(),
              [](const auditRow& a, const auditRow& b) { return a.id < b.id; });
    for (size_t i = 0; i < indexCount && !failed; ++i) {
        auditFindings::index& x = found.indexes[i];
        size_t matched = 0;
        const auditRow* member = nullptr;  // the copy's row of the member before the score
        const CElementReader::elementVisitor visit = [&](size_t e, int type, const char* str,
                                                         size_t len) {
            if (e % 2 == 0) {
                uint64_t id = 0;
                member = nullptr;
                if (type != REDIS_REPLY_STRING || !parseId(str, len, id)) return;
                const auto it = std::lower_bound(
                    rows.begin(), rows.end(), id,
                    [](const auditRow& row, uint64_t wanted) { return row.id < wanted; });
                if (it != rows.end() && it->id == id) member = &*it;
                return;
            }
            if (member == nullptr) {
                ++x.extra;
                return;
            }
            ++matched;
            const double have = type == REDIS_REPLY_STRING ? parseScore(str, len) : 0.0;
            if (have != member->score[i]) ++x.score;
        };
        int type = 0;
        size_t elements = 0;
        if (con.runArgsElements({"ZRANGE", keys[i], "0", "-1", "WITHSCORES"}, visit, type,
                                elements) != 0 ||
            type != REDIS_REPLY_ARRAY || elements % 2 != 0) {
            failed = true;
            break;
        }
        x.missing = rows.size() - matched;
    }
    if (failed) {
        // A connection failure: the supervisor reconnects, and the
        // reconnection brings a rewrite anyway.
        return 1;
    }
    if (found.equal()) {
        if (m_ptrVerified && m_stLayout.verified != nullptr) {
            ((*m_ptrVerified).*(m_stLayout.verified)).store(wallClockMs());
        }
        metrics::auditVerified(m_stLayout.writer);
        return 0;
    }
    LOG_WARN(m_stTexts.auditFailed, found.text(keys).c_str());
    metrics::auditRepair(m_stLayout.writer);
    if (m_ptrState) {
        redisReply* reply = nullptr;
        RedisReplyGuard guard(reply);
        con.runArgs(reply, {"PUBLISH", m_ptrState->channel,
                            m_ptrState->notice("repair", {{"writer", m_stLayout.listName}})});
    }
    m_bNeedAllSync = true;
    // The repair is checked at the next period of the supervisor.
    m_tpNextAudit = now;
    return runResync(records);
}

}  // namespace vyx_service
