#include "realtime/ValueBacklog.h"

#include <utility>

namespace vyx_service {

std::unique_ptr<valueBatch> CValueBacklog::takeSpare() {
    if (m_vecSpare.empty()) return std::make_unique<valueBatch>();
    std::unique_ptr<valueBatch> batch = std::move(m_vecSpare.back());
    m_vecSpare.pop_back();
    return batch;
}

void CValueBacklog::follow(uint64_t bookGeneration) {
    if (bookGeneration == m_ullGeneration) return;
    drop();
    m_ullGeneration = bookGeneration;
}

void CValueBacklog::push(std::unique_ptr<valueBatch> batch) {
    batch->live = batch->values.size();
    batch->seq = ++m_ullSeq;
    batch->taken = std::chrono::steady_clock::now();
    m_deqBatch.push_back(std::move(batch));
    if (m_deqBatch.size() < 2) return;
    // A backlog: coalesce per point, oldest batch first.
    for (auto& waiting : m_deqBatch) {
        if (!waiting->indexed) index(*waiting);
    }
}

std::unique_ptr<valueBatch> CValueBacklog::popOldest() {
    if (m_deqBatch.empty()) return nullptr;
    std::unique_ptr<valueBatch> batch = std::move(m_deqBatch.front());
    m_deqBatch.pop_front();
    settle(*batch);
    return batch;
}

void CValueBacklog::recycle(std::unique_ptr<valueBatch> batch) {
    if (!batch || m_vecSpare.size() >= m_nMaxSpare) return;
    batch->text.clear();
    batch->made.clear();
    batch->commands.clear();
    batch->values.clear();
    batch->live = 0;
    batch->seq = 0;
    batch->indexed = false;
    batch->liveListed = false;
    m_vecSpare.push_back(std::move(batch));
}

void CValueBacklog::drop() {
    // The table needs no clearing: the dropped batches' sequence numbers
    // are below those of every batch to come.
    m_deqBatch.clear();
}

void CValueBacklog::index(valueBatch& batch) {
    uint32_t top = 0;
    for (const valueRef& v : batch.values) {
        if (v.booked && v.slot >= top) top = v.slot + 1;
    }
    if (top > m_vecNewest.size()) m_vecNewest.resize(top, 0);
    uint64_t* const newest = m_vecNewest.data();
    const uint64_t seq = batch.seq;
    for (const valueRef& v : batch.values) {
        if (v.booked) newest[v.slot] = seq;
    }
    batch.indexed = true;
}

void CValueBacklog::settle(valueBatch& batch) const {
    // A batch never indexed had no batch after it: every value is written.
    if (!batch.indexed) return;
    // Within one package every value is written, in order; across
    // packages only the newest waiting one.
    const uint64_t* const newest = m_vecNewest.data();
    const uint64_t seq = batch.seq;
    std::vector<valueRef>& live = batch.liveValues;
    live.clear();
    for (valueRef& v : batch.values) {
        v.superseded = v.booked && newest[v.slot] > seq;
        if (!v.superseded) live.push_back(v);
    }
    batch.live = live.size();
    batch.liveListed = true;
    batch.indexed = false;
}

}  // namespace vyx_service
