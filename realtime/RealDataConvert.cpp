// CRcvRDWrtRdsThread: conversion of one data-change package into value
// records (status translation, value text, value JSON) and its pipelined
// write to Redis as one MULTI ... EXEC transaction.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/WallClock.h"
#include "common/WebSrvConst.h"
#include "message/CRealDataSubJson.h"
#include "message/ValueJson.h"
#include "metrics/QvMetrics.h"
#include "platform/PlatformLog.h"
#include "platform/idl/RealTimeData.pb.h"
#include "realtime/CRcvRDWrtRdsThread.h"
#include "redis/RedisRespFormat.h"

namespace vyx_service {
namespace {

uint32_t translateStatus(uint32_t status, const uint32_t (&masks)[32]) {
    uint32_t worth = 0;
    for (int bit = 0; status != 0; ++bit, status >>= 1) {
        if ((status & 1u) != 0) worth |= masks[bit];
    }
    return worth;
}

}  // namespace

void CRcvRDWrtRdsThread::initStatusMap() {
    static const int kDigital[][2] = {
        {1, 0x4},       {2, 0x2},       {3, 0x80},       {4, 0x40},       {5, 0x20000},
        {6, 0x40000},   {7, 0x4000000}, {8, 0x1},        {9, 0x2000000},  {10, 0x400},
        {11, 0x200},    {12, 0x80000},  {13, 0x100000},  {14, 0x200000},  {15, 0x80000},
        {16, 0x100000}, {17, 0x200000}, {18, 0x80000},   {19, 0x100000},  {20, 0x200000},
        {21, 0x400000}, {22, 0x800000}, {23, 0x1000000}, {28, 0x8000000},
    };
    static const int kAnalog[][2] = {
        {1, 0x1},        {2, 0x2},       {3, 0x4},       {4, 0x8},       {5, 0x10},
        {6, 0x20},       {7, 0x40},      {8, 0x80},      {9, 0x100},     {10, 0x200},
        {11, 0x400},     {12, 0x800},    {13, 0x1000},   {14, 0x800},    {15, 0x1000},
        {16, 0x800},     {17, 0x1000},   {18, 0x20000},  {19, 0x40000},  {20, 0x80000},
        {21, 0x100000},  {22, 0x200000}, {23, 0x80000},  {24, 0x100000}, {25, 0x200000},
        {26, 0x80000},   {27, 0x100000}, {28, 0x200000}, {29, 0x400000}, {30, 0x800000},
        {31, 0x1000000},
    };
    for (uint32_t& m : m_arrDigitalMask)
        m = 0;
    for (uint32_t& m : m_arrAnalogMask)
        m = 0;
    for (const auto& e : kDigital)
        m_arrDigitalMask[e[0]] = static_cast<uint32_t>(e[1]);
    for (const auto& e : kAnalog)
        m_arrAnalogMask[e[0]] = static_cast<uint32_t>(e[1]);
}

uint32_t CRcvRDWrtRdsThread::getAnalogWorth(uint32_t status) const {
    return translateStatus(status, m_arrAnalogMask);
}

uint32_t CRcvRDWrtRdsThread::getDigitalWorth(uint32_t status) const {
    return translateStatus(status, m_arrDigitalMask);
}

bool CRcvRDWrtRdsThread::initTiloItem(tiloItem& item, const std::string& tag, int type) {
    if (!splitsIntoThree(tag)) {
        LOG_ERROR("实时数据点标签格式错误 %s", tag.c_str());
        return false;
    }
    item.tagName = pointKeyOf(tag, type);
    item.type = type;
    item.precision = kValuePrecision;
    item.timestamp = wallClockMs();
    return true;
}

bool CRcvRDWrtRdsThread::parserMsg(const vyx_net::CMbMessage& msg) {
    return parsePackage(msg.getDataPtr(), msg.getDataSize());
}

bool CRcvRDWrtRdsThread::parsePackage(const char* data, uint64_t size) {
    // Packages come in the platform writer's encoding and are read off the
    // bytes; any other encoding is left to the generated parser, whose
    // verdict then decides. Neither takes more than 2 GiB.
    const bool fits = size <= static_cast<uint64_t>(INT32_MAX);
    if (fits && readPackageWire(data, static_cast<size_t>(size), m_objLists)) return true;
    if (!m_ptrPkg) m_ptrPkg = std::make_unique<vyx_idlfile::SRealTimeDataPkg>();
    vyx_idlfile::SRealTimeDataPkg& pkg = *m_ptrPkg;  // parsing clears it; its memory is kept
    if (!fits || !pkg.ParseFromArray(data, static_cast<int>(size))) {
        m_objLists.clear();
        LOG_WARN("解析实时变化数据包失败");
        return false;
    }
    readPackageParsed(pkg, m_objLists);
    return true;
}

void CRcvRDWrtRdsThread::convertLists() {
    m_ptrBatch->timestamp = wallClockMs();
    geneAiKV(m_objLists);
    geneDiKV(m_objLists);
    geneMiKV(m_objLists);
    genePiKV(m_objLists);
}

// The four lists differ only in their table code and status table; each
// record of a booked point becomes one batch entry.
void CRcvRDWrtRdsThread::geneKV(const std::vector<packageRecord>& records, int type,
                                bool digitalStatus) {
    valueBatch& batch = *m_ptrBatch;
    const CPointIndex& index = m_objBook.index();
    const bool fixed = type == 1 || type == 0;  // analog and accumulator: "%f"
    // The records go in groups: first every tag's hash, with the index
    // entry its look-up needs fetched meanwhile, then the look-ups, which
    // then mostly find their entries in the cache.
    constexpr size_t kGroup = 32;
    int codes[kGroup] = {};
    uint64_t hashes[kGroup] = {};
    const size_t count = records.size();
    for (size_t i = 0; i < count; ++i) {
        const size_t j = i % kGroup;
        if (j == 0) {
            for (size_t k = 0; k < kGroup && i + k < count; ++k) {
                const packageRecord& ahead = records[i + k];
                codes[k] = tableCodeOf(ahead.table);
                if (codes[k] < 0) continue;
                hashes[k] = index.hashOf(codes[k], ahead.tag);
                index.prefetch(hashes[k]);
            }
        }
        const packageRecord& r = records[i];
        const int code = codes[j];
        if (code < 0) continue;
        const CPointIndex::entry* found = index.find(code, r.tag, hashes[j]);
        if (found == nullptr) continue;  // not booked
        const uint32_t worth = digitalStatus ? getDigitalWorth(r.status) : getAnalogWorth(r.status);
        if (found->direct != 0 && code == type) {
            // Key and JSON come from the point's fixed parts when written.
            batch.values.push_back(
                valueRef{true, r.value, worth, fixed, false, 0, 0, 0, 0, -1, found->slot});
            continue;
        }
        // A record in another table's list, or a tag not of three parts.
        tiloItem item;
        if (!initTiloItem(item, std::string(r.tag), type)) continue;
        item.timestamp = batch.timestamp;
        item.desc = m_objBook.desc(found->slot);
        item.worth = worth;
        if (fixed) {
            appendFixed6(item.value, r.value);
        } else {
            appendJsonInt(item.value, static_cast<int64_t>(r.value));
        }
        std::string json;
        if (!CRealDataSubJson().tiloItemToJson(item, json)) continue;
        addValue(item.tagName, json);
    }
}

void CRcvRDWrtRdsThread::addValue(const std::string& key, const std::string& json) {
    valueBatch& batch = *m_ptrBatch;
    const size_t keyOff = batch.text.size();
    batch.text.append(key);
    const size_t jsonOff = batch.text.size();
    batch.text.append(json);
    batch.values.push_back(valueRef{false, 0.0, 0, false, false, static_cast<uint32_t>(keyOff),
                                    static_cast<uint32_t>(key.size()),
                                    static_cast<uint32_t>(jsonOff),
                                    static_cast<uint32_t>(json.size()), -1, 0});
}

void CRcvRDWrtRdsThread::geneAiKV(const packageLists& lists) {
    const auto& records = lists.list[kAnalogList];
    if (records.empty()) LOG_WARN("geneAiKVredis的数量:%d", 0);
    geneKV(records, 1, false);
}

void CRcvRDWrtRdsThread::geneDiKV(const packageLists& lists) {
    geneKV(lists.list[kDigitalList], 2, true);
}

void CRcvRDWrtRdsThread::geneMiKV(const packageLists& lists) {
    geneKV(lists.list[kMixList], 3, true);
}

void CRcvRDWrtRdsThread::genePiKV(const packageLists& lists) {
    geneKV(lists.list[kAccumulatorList], 0, false);
}

void CRcvRDWrtRdsThread::appendValueCommands(valueBatch& batch, valueRef& v, std::string_view key,
                                             std::string_view json) {
    // SET <key> <json>, then PUBLISH <topic> <key>: the bytes hiredis's
    // formatting gives, written here so that key and JSON are copied once.
    std::string& out = batch.commands;
    out.append("*3\r\n$3\r\nSET\r\n", 13);
    appendRespHeader(out, '$', key.size());
    v.keyOff = static_cast<uint32_t>(out.size());
    v.keyLen = static_cast<uint32_t>(key.size());
    out.append(key).append("\r\n", 2);
    appendRespHeader(out, '$', json.size());
    v.jsonOff = static_cast<uint32_t>(out.size());
    v.jsonLen = static_cast<uint32_t>(json.size());
    out.append(json).append("\r\n", 2);
    const char* argv[3] = {"PUBLISH", NOTICE_WEB_TOPIC.data(), key.data()};
    const size_t argvlen[3] = {7, NOTICE_WEB_TOPIC.size(), key.size()};
    appendRespCommand(out, 3, argv, argvlen);
}

bool CRcvRDWrtRdsThread::makeJson(valueBatch& batch) {
    CMutexLock lock(m_mutex);
    // The book's points stay where they are until the book is emptied.
    if (batch.bookGeneration != m_ullBookGeneration) return false;
    batch.commands.clear();
    std::string value;
    std::string json;
    // The points' texts lie all over the book: those of the values a few
    // places ahead are fetched while this one is written.
    constexpr size_t kTextAhead = 4;
    const size_t count = batch.values.size();
    for (size_t i = 0; i < count; ++i) {
        valueRef& v = batch.values[i];
        if (i + 2 * kTextAhead < count && batch.values[i + 2 * kTextAhead].booked) {
            __builtin_prefetch(&m_objBook.text(batch.values[i + 2 * kTextAhead].slot));
        }
        if (i + kTextAhead < count) {
            const valueRef& ahead = batch.values[i + kTextAhead];
            if (ahead.booked && !ahead.superseded) {
                __builtin_prefetch(m_objBook.textAt(ahead.slot));
            }
        }
        if (v.superseded) continue;
        if (!v.booked) {
            // Key and JSON were made at conversion, in the batch's text.
            appendValueCommands(batch, v, std::string_view(batch.text).substr(v.keyOff, v.keyLen),
                                std::string_view(batch.text).substr(v.jsonOff, v.jsonLen));
            continue;
        }
        value.clear();
        if (v.fixed) {
            appendFixed6(value, v.number);
        } else {
            appendJsonInt(value, static_cast<int64_t>(v.number));
        }
        const CValueBook::pointText& t = m_objBook.text(v.slot);
        const std::string_view fixed = m_objBook.fixedText(v.slot);
        json.clear();
        appendValueJson(json, fixed.substr(t.keyLen, t.headLen), fixed.substr(t.keyLen + t.headLen),
                        value, batch.timestamp, v.worth);
        m_vecSlotSent[v.slot] = 1;
        appendValueCommands(batch, v, fixed.substr(0, t.keyLen), json);
    }
    return true;
}

bool CRcvRDWrtRdsThread::convertPackage(const void* data, size_t size,
                                        std::vector<valueRecord>& records) {
    records.clear();
    m_ptrBatch = std::make_unique<valueBatch>();
    const bool parsed = parsePackage(static_cast<const char*>(data), size);
    {
        CMutexLock lock(m_mutex);
        m_ptrBatch->bookGeneration = m_ullBookGeneration;
        if (parsed) convertLists();
    }
    const std::unique_ptr<valueBatch> batch = std::move(m_ptrBatch);
    batch->live = batch->values.size();
    if (!parsed || !makeJson(*batch)) return false;
    records.reserve(batch->values.size());
    for (const valueRef& v : batch->values) {
        records.push_back(valueRecord{batch->commands.substr(v.keyOff, v.keyLen),
                                      batch->commands.substr(v.jsonOff, v.jsonLen)});
    }
    return true;
}

bool CRcvRDWrtRdsThread::pipeWriteToRedis() {
    // The batch's memory is kept for a later package.
    struct recycle {
        CValueBacklog& backlog;
        std::unique_ptr<valueBatch> batch;
        ~recycle() { backlog.recycle(std::move(batch)); }
    } keep{m_objBacklog, m_objBacklog.popOldest()};
    if (!keep.batch) return true;  // nothing to send
    valueBatch* const batch = keep.batch.get();

    if (batch->values.empty()) {
        LOG_INFO("实时数据写入到redis的数量:%d", 0);
        return true;
    }
    if (batch->live == 0) {
        LOG_DEBUG("实时数据包的值均已被更新的值取代:%d", static_cast<int>(batch->values.size()));
        return true;
    }
    if (!makeJson(*batch)) {
        // Made from a book that a request has replaced since.
        LOG_DEBUG("订阅已更新，丢弃旧订阅的实时数据:%d", static_cast<int>(batch->values.size()));
        return true;
    }
    // The JSON above was made while the server still worked on the
    // transaction sent before; that one is finished now, because the
    // fence's WATCH must follow its EXEC and its outcome decides this one.
    finishPendingWrite();
    CRedisConMng& redis = *m_ptrRedisConMng;
    pendingWrite pending;
    // The address as it is now: a failed write may reset the master record.
    pending.masterIp = redis.getMasterIp();
    pending.masterPort = redis.getMasterPort();
    pending.live = batch->live;
    if (!redis.isRedisConnected()) return writeFailed(pending);
    const writeResult gate = fenceGate(redis, m_ptrFence.get(), pending.generation, m_bProbeSent);
    m_bProbeSent = false;
    if (gate == writeResult::fenced) {
        // Another node writes: this package is not ours to write.
        LOG_DEBUG("本节点无redis写入权，丢弃实时数据:%d", static_cast<int>(batch->live));
        m_bDroppedFenced = true;
        return false;
    }
    if (gate != writeResult::done) return writeFailed(pending);

    // Every live value is one SET and one PUBLISH, encoded by makeJson.
    CRedisTxn& txn = pending.txn.emplace(redis);
    txn.addEncoded(batch->commands.data(), batch->commands.size(),
                   2 * static_cast<uint64_t>(batch->live));
    txn.close();
    LOG_DEBUG("实时数据写入redis事务命令数:%llu", static_cast<unsigned long long>(txn.queued()));
    if (!txn.complete()) {
        // Collects what was queued and drops the connection.
        txn.finish();
        return writeFailed(pending);
    }
    // The next transaction's fence check goes out with this one: its WATCH
    // and GET replies come right behind EXEC's, so the next transaction can
    // follow this one without a round trip of its own.
    if (m_ptrFence && m_ptrFence->sendProbe(redis) == 0) m_bProbeSent = true;
    // Sent now; the replies are read at the next write or at the end of the
    // pass, so that the server executes this transaction while the next
    // packages are taken off the bus and converted.
    m_stPending = std::move(pending);
    if (redis.sendQueuedOver(0) != 0) return finishPendingWrite();  // reports the failure
    return true;
}

bool CRcvRDWrtRdsThread::finishPendingWrite() {
    if (!m_stPending.txn) return true;
    pendingWrite pending = std::move(m_stPending);
    m_stPending = pendingWrite();
    const writeResult result = pending.txn->finish();
    if (result == writeResult::fenced) {
        // The owner key changed under the transaction: another node took
        // the writes over. Nothing was written; the fence decides at the
        // next package.
        LOG_WARN("redis写入权已变化，实时数据事务被服务器放弃");
        m_bDroppedFenced = true;
        return false;
    }
    if (result != writeResult::done) return writeFailed(pending);
    metrics::valuesWritten(pending.live);
    noteGeneration(pending.generation);
    return true;
}

void CRcvRDWrtRdsThread::dropProbe() {
    if (!m_bProbeSent) return;
    m_bProbeSent = false;
    if (m_ptrRedisConMng->isRedisConnected()) m_ptrFence->dropProbe(*m_ptrRedisConMng);
}

bool CRcvRDWrtRdsThread::writeFailed(const pendingWrite& pending) {
    LOG_WARN("实时数据写入redis ip:[%s] port:[%d]执行存在失败", pending.masterIp.c_str(),
             pending.masterPort);
    // A server that refuses writes (a master turned replica, a full memory)
    // keeps the connection up: drop it, so that the next pass finds the
    // master again and renews the subscriptions, which sends the current
    // value of every booked point again.
    if (m_ptrRedisConMng->isRedisConnected()) m_ptrRedisConMng->setRedisDisConnected();
    m_bProbeSent = false;  // it went with the connection
    return false;
}

}  // namespace vyx_service
