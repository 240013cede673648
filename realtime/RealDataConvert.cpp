// CRcvRDWrtRdsThread: conversion of one data-change package into a batch
// of value records (realtime/PackageConverter.h does the work) and its
// pipelined write to Redis as one MULTI ... EXEC transaction.
#include "common/WallClock.h"
#include "metrics/QvMetrics.h"
#include "platform/PlatformLog.h"
#include "realtime/CRcvRDWrtRdsThread.h"

namespace vyx_service {

void CRcvRDWrtRdsThread::initStatusMap() {
    m_objConverter.fillStatusTables();
}

uint32_t CRcvRDWrtRdsThread::getAnalogWorth(uint32_t status) const {
    return m_objConverter.analogWorth(status);
}

uint32_t CRcvRDWrtRdsThread::getDigitalWorth(uint32_t status) const {
    return m_objConverter.digitalWorth(status);
}

bool CRcvRDWrtRdsThread::initTiloItem(tiloItem& item, const std::string& tag, int type) {
    return makeTiloItem(item, tag, type);
}

bool CRcvRDWrtRdsThread::parserMsg(const vyx_net::CMbMessage& msg) {
    return m_objConverter.read(msg.getDataPtr(), msg.getDataSize());
}

void CRcvRDWrtRdsThread::convertLists() {
    m_ptrBatch->timestamp = wallClockMs();
    geneAiKV();
    geneDiKV();
    geneMiKV();
    genePiKV();
}

void CRcvRDWrtRdsThread::geneAiKV() {
    if (m_objConverter.listSize(kAnalogList) == 0) LOG_WARN("geneAiKVredis的数量:%d", 0);
    m_objConverter.convertList(kAnalogList, m_objBook, *m_ptrBatch);
}

void CRcvRDWrtRdsThread::geneDiKV() {
    m_objConverter.convertList(kDigitalList, m_objBook, *m_ptrBatch);
}

void CRcvRDWrtRdsThread::geneMiKV() {
    m_objConverter.convertList(kMixList, m_objBook, *m_ptrBatch);
}

void CRcvRDWrtRdsThread::genePiKV() {
    m_objConverter.convertList(kAccumulatorList, m_objBook, *m_ptrBatch);
}

bool CRcvRDWrtRdsThread::makeJson(valueBatch& batch, std::vector<textRange>* written) {
    CMutexLock lock(m_mutex);
    // The book's points stay where they are until the book is emptied.
    if (batch.bookGeneration != m_ullBookGeneration) return false;
    m_nSlotsUnsent -= CPackageConverter::encode(m_objBook, batch, m_vecSlotSent, written);
    return true;
}

void CRcvRDWrtRdsThread::keepFirstValues(valueBatch& batch) {
    CMutexLock lock(m_mutex);
    // Once every point has had a value, nothing is looked at (the steady
    // state, overload included). A batch of an older book is dropped by
    // makeJson; its slots name other points.
    if (m_nSlotsUnsent == 0 || batch.bookGeneration != m_ullBookGeneration) return;
    const uint8_t* const sent = m_vecSlotSent.data();
    for (valueRef& v : batch.values) {
        if (v.superseded && sent[v.slot] == 0) {
            v.superseded = false;
            ++batch.live;
            batch.liveListed = false;  // encoding lists the live values again
        }
    }
}

bool CRcvRDWrtRdsThread::convertPackage(const void* data, size_t size,
                                        std::vector<valueRecord>& records) {
    records.clear();
    m_ptrBatch = std::make_unique<valueBatch>();
    const bool parsed = m_objConverter.read(static_cast<const char*>(data), size);
    {
        CMutexLock lock(m_mutex);
        m_ptrBatch->bookGeneration = m_ullBookGeneration;
        if (parsed) convertLists();
    }
    const std::unique_ptr<valueBatch> batch = std::move(m_ptrBatch);
    batch->live = batch->values.size();
    std::vector<textRange> written;
    if (!parsed || !makeJson(*batch, &written)) return false;
    // A package found to be none while it was converted leaves nothing in
    // the batch: the records show what the relay would write.
    records.reserve(written.size());
    for (const textRange& at : written) {
        const std::string_view commands = batch->commands.view();
        records.push_back(valueRecord{std::string(commands.substr(at.keyOff, at.keyLen)),
                                      std::string(commands.substr(at.jsonOff, at.jsonLen))});
    }
    return !m_objConverter.rejected();
}

bool CRcvRDWrtRdsThread::pipeWriteToRedis() {
    // The batch's memory is kept for a later package. Its commands are
    // encoded into the relay's one buffer, lent for this write: they are
    // copied to the connection when sent, and the kept batches do not each
    // hold a buffer the size of the largest transaction they carried.
    struct recycle {
        CValueBacklog& backlog;
        CWireText& lent;
        std::unique_ptr<valueBatch> batch;
        ~recycle() {
            if (!batch) return;
            batch->commands.swap(lent);
            backlog.recycle(std::move(batch));
        }
    } keep{m_objBacklog, m_objCommands, m_objBacklog.popOldest()};
    if (!keep.batch) return true;  // nothing to send
    valueBatch* const batch = keep.batch.get();
    batch->commands.swap(m_objCommands);

    if (batch->values.empty()) {
        LOG_INFO("实时数据写入到redis的数量:%d", 0);
        return true;
    }
    if (batch->live < batch->values.size()) keepFirstValues(*batch);
    if (batch->live == 0) {
        LOG_DEBUG("实时数据包的值均已被更新的值取代:%d", static_cast<int>(batch->values.size()));
        return true;
    }
    if (!makeJson(*batch)) {
        // Made from a book that a request has replaced since.
        LOG_DEBUG("订阅已更新，丢弃旧订阅的实时数据:%d", static_cast<int>(batch->values.size()));
        return true;
    }
    CRedisConMng& redis = *m_ptrRedisConMng;
    const uint64_t commands = 2 * static_cast<uint64_t>(batch->live);
    // With the fence's probe sent behind the last transaction, this one
    // goes out now, behind the probe, and its EXEC only once the probe's
    // reply shows the writes still ours: the server takes in its commands
    // while the last one's replies are read here.
    std::optional<CRedisTxn> ahead;
    if (m_bProbeSent && redis.isRedisConnected()) {
        ahead.emplace(redis, true);
        ahead->addEncoded(batch->commands.data(), batch->commands.size(), commands);
        redis.sendQueuedOver(0);  // a failure surfaces in the reads below
    }
    // The JSON above was made while the server still worked on the
    // transaction sent before, and packages that wait are taken meanwhile;
    // that one is finished now, because the fence's WATCH follows its EXEC
    // and its outcome decides this one.
    if (m_stPending.txn) {
        takeWhileWriting();
        const auto waitStart = std::chrono::steady_clock::now();
        finishPendingWrite();
        followReplyWait(std::chrono::steady_clock::now() - waitStart);
    }
    pendingWrite pending;
    // The address as it is now: a failed write may reset the master record.
    pending.masterIp = redis.getMasterIp();
    pending.masterPort = redis.getMasterPort();
    pending.live = batch->live;
    if (!redis.isRedisConnected()) return writeFailed(pending);
    writeResult gate = writeResult::failed;
    if (ahead) {
        m_bProbeSent = false;
        switch (m_ptrFence->readProbe(redis, pending.generation)) {
            case fenceResult::owned:
                gate = writeResult::done;
                break;
            case fenceResult::notOwner:
                // Not settled by the read alone: the fence decides (and may
                // claim the key) once this transaction is left.
                if (ahead->discard() != writeResult::done) return writeFailed(pending);
                ahead.reset();
                gate = fenceGate(redis, m_ptrFence.get(), pending.generation);
                break;
            case fenceResult::error:
                return writeFailed(pending);
        }
    } else {
        gate = fenceGate(redis, m_ptrFence.get(), pending.generation);
    }
    if (gate == writeResult::fenced) {
        // Another node writes: this package is not ours to write.
        LOG_DEBUG("本节点无redis写入权，丢弃实时数据:%d", static_cast<int>(batch->live));
        m_bDroppedFenced = true;
        return false;
    }
    if (gate != writeResult::done) return writeFailed(pending);

    // Every live value is one SET and one PUBLISH, encoded by makeJson.
    CRedisTxn& txn = ahead ? pending.txn.emplace(std::move(*ahead)) : pending.txn.emplace(redis);
    if (!ahead) txn.addEncoded(batch->commands.data(), batch->commands.size(), commands);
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
