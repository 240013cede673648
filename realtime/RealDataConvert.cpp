// CRcvRDWrtRdsThread: conversion of one data-change package into value
// records (status translation, value text, value JSON) and its pipelined
// write to Redis as one MULTI ... EXEC transaction.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/WebSrvConst.h"
#include "message/CRealDataSubJson.h"
#include "metrics/QvMetrics.h"
#include "platform/PlatformLog.h"
#include "platform/idl/RealTimeData.pb.h"
#include "realtime/CRcvRDWrtRdsThread.h"

namespace vyx_service {
namespace {

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// "%f" of a double: six digits after the point, no exponent. Non-finite
// values read "nan", "inf" and "-inf".
void fixedText(double value, std::string& out) {
    if (value != value) {
        out = "nan";
        return;
    }
    char buf[400];  // DBL_MAX in "%f" takes 309 digits, the point and 6 more
    const int n = std::snprintf(buf, sizeof(buf), "%f", value);
    out.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

void decimalText(int32_t value, std::string& out) {
    char buf[16];
    const int n = std::snprintf(buf, sizeof(buf), "%" PRId32, value);
    out.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

uint32_t translateStatus(uint32_t status, const std::map<int, int>& table) {
    uint32_t worth = 0;
    for (int bit = 0; status != 0; ++bit, status >>= 1) {
        if ((status & 1u) == 0) continue;
        auto it = table.find(bit);
        if (it != table.end()) worth |= static_cast<uint32_t>(it->second);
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
    m_mapDigitalStatus.clear();
    m_mapAnalogStatus.clear();
    for (const auto& e : kDigital)
        m_mapDigitalStatus[e[0]] = e[1];
    for (const auto& e : kAnalog)
        m_mapAnalogStatus[e[0]] = e[1];
}

uint32_t CRcvRDWrtRdsThread::getAnalogWorth(uint32_t status) const {
    return translateStatus(status, m_mapAnalogStatus);
}

uint32_t CRcvRDWrtRdsThread::getDigitalWorth(uint32_t status) const {
    return translateStatus(status, m_mapDigitalStatus);
}

bool CRcvRDWrtRdsThread::initTiloItem(tiloItem& item, const std::string& tag, int type) {
    const size_t first = tag.find('.');
    const size_t second = first == std::string::npos ? first : tag.find('.', first + 1);
    if (second == std::string::npos || tag.find('.', second + 1) != std::string::npos) {
        LOG_ERROR("实时数据点标签格式错误 %s", tag.c_str());
        return false;
    }
    char code[16];
    const int n = std::snprintf(code, sizeof(code), "%d", type);
    item.tagName.clear();
    item.tagName.reserve(tag.size() + static_cast<size_t>(n) + 1);
    item.tagName.append(tag, 0, second + 1).append(code, static_cast<size_t>(n));
    item.tagName.append(tag, second);
    item.type = type;
    item.precision = 3;
    item.timestamp = nowMs();
    return true;
}

bool CRcvRDWrtRdsThread::parserMsg(const vyx_net::CMbMessage& msg) {
    vyx_idlfile::SRealTimeDataPkg pkg;
    const uint64_t size = msg.getDataSize();
    if (size > static_cast<uint64_t>(INT32_MAX) ||
        !pkg.ParseFromArray(msg.getDataPtr(), static_cast<int>(size))) {
        LOG_WARN("解析实时变化数据包失败");
        return false;
    }
    geneAiKV(pkg);
    geneDiKV(pkg);
    geneMiKV(pkg);
    genePiKV(pkg);
    return true;
}

// The four lists differ only in their record type, table code, status table
// and value text; each record of a booked point becomes one batch entry.
template <typename Records, typename ValueText>
void CRcvRDWrtRdsThread::geneKV(const Records& records, int type, bool digitalStatus,
                                ValueText valueText) {
    for (const auto& r : records) {
        std::string desc;
        if (!findSubPoint(r.strtablename(), r.strtagname(), desc)) continue;
        tiloItem item;
        if (!initTiloItem(item, r.strtagname(), type)) continue;
        item.desc = std::move(desc);
        item.worth = digitalStatus ? getDigitalWorth(r.ustatus()) : getAnalogWorth(r.ustatus());
        valueText(r, item.value);
        m_vecValueItem.push_back(std::move(item));
    }
}

void CRcvRDWrtRdsThread::geneAiKV(const vyx_idlfile::SRealTimeDataPkg& pkg) {
    const int n = pkg.stairtd_size();
    if (n <= 0) LOG_WARN("geneAiKVredis的数量:%d", n);
    geneKV(pkg.stairtd(), 1, false, [](const vyx_idlfile::SAiRealTimeData& r, std::string& out) {
        fixedText(static_cast<double>(r.fvalue()), out);
    });
}

void CRcvRDWrtRdsThread::geneDiKV(const vyx_idlfile::SRealTimeDataPkg& pkg) {
    geneKV(pkg.stdirtd(), 2, true, [](const vyx_idlfile::SDiRealTimeData& r, std::string& out) {
        decimalText(r.nvalue(), out);
    });
}

void CRcvRDWrtRdsThread::geneMiKV(const vyx_idlfile::SRealTimeDataPkg& pkg) {
    geneKV(pkg.stmirtd(), 3, true, [](const vyx_idlfile::SMiRealTimeData& r, std::string& out) {
        decimalText(r.nvalue(), out);
    });
}

void CRcvRDWrtRdsThread::genePiKV(const vyx_idlfile::SRealTimeDataPkg& pkg) {
    geneKV(pkg.stpirtd(), 0, false, [](const vyx_idlfile::SPiRealTimeData& r, std::string& out) {
        fixedText(r.dvalue(), out);
    });
}

bool CRcvRDWrtRdsThread::pipeWriteToRedis() {
    if (m_vecValueItem.empty()) {
        LOG_INFO("实时数据写入到redis的数量:%d", 0);
        return true;
    }
    CRedisConMng& redis = *m_ptrRedisConMng;
    // The address as it is now: a failed write may reset the master record.
    const std::string masterIp = redis.getMasterIp();
    const int masterPort = redis.getMasterPort();
    bool ok = redis.isRedisConnected();
    uint64_t generation = 0;
    if (ok) {
        const int gate = fenceGate(redis, m_ptrFence.get(), generation);
        if (gate == kWriteFenced) {
            // Another node writes: this package is not ours to write.
            LOG_DEBUG("本节点无redis写入权，丢弃实时数据:%d",
                      static_cast<int>(m_vecValueItem.size()));
            return false;
        }
        ok = gate == kWriteDone;
    }
    if (ok) {
        // Count what was really queued: exactly that many replies come back.
        uint64_t queued = 0;
        bool appendFailed = redis.redisAppendCmd("MULTI") != 0;
        if (!appendFailed) {
            ++queued;
            CRealDataSubJson json;
            std::string text;
            for (const tiloItem& item : m_vecValueItem) {
                if (!json.tiloItemToJson(item, text)) continue;  // logged by the writer
                if (redis.redisAppendCmd("SET", item.tagName, text) != 0) {
                    appendFailed = true;
                    continue;
                }
                ++queued;
                if (redis.redisAppendCmd("PUBLISH", NOTICE_WEB_TOPIC, item.tagName) != 0) {
                    appendFailed = true;
                    continue;
                }
                ++queued;
            }
            const bool execQueued = redis.redisAppendCmd("EXEC") == 0;
            if (execQueued) ++queued;
            LOG_DEBUG("实时数据写入redis事务命令数:%llu", static_cast<unsigned long long>(queued));
            bool aborted = false;
            ok = redis.redisGetReplyAll(queued, execQueued && !appendFailed ? &aborted : nullptr) ==
                     0 &&
                 !appendFailed && execQueued;
            if (aborted) {
                // The owner key changed under the transaction: another node
                // took the writes over. Nothing was written; the fence
                // decides at the next package.
                LOG_WARN("redis写入权已变化，实时数据事务被服务器放弃");
                return false;
            }
            if (!execQueued) {
                // The server is still inside MULTI: start over on a new connection.
                redis.setRedisDisConnected();
            }
        } else {
            ok = false;
        }
    }
    if (ok) metrics::valuesWritten(m_vecValueItem.size());
    if (!ok) {
        LOG_WARN("实时数据写入redis ip:[%s] port:[%d]执行存在失败", masterIp.c_str(), masterPort);
        // A server that refuses writes (a master turned replica, a full
        // memory) keeps the connection up: drop it, so that the next pass
        // finds the master again and renews the subscriptions, which sends
        // the current value of every booked point again.
        if (redis.isRedisConnected()) redis.setRedisDisConnected();
        return false;
    }
    noteGeneration(generation);
    return true;
}

}  // namespace vyx_service
