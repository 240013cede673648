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
    unindex(*batch);
    return batch;
}

void CValueBacklog::recycle(std::unique_ptr<valueBatch> batch) {
    if (!batch || m_vecSpare.size() >= m_nMaxSpare) return;
    batch->text.clear();
    batch->commands.clear();
    batch->values.clear();
    batch->live = 0;
    batch->indexed = false;
    m_vecSpare.push_back(std::move(batch));
}

void CValueBacklog::drop() {
    // The slots may name other points in the next book.
    m_vecNewest.assign(m_vecNewest.size(), valuePos{nullptr, 0});
    m_deqBatch.clear();
}

void CValueBacklog::index(valueBatch& batch) {
    // The earlier values a batch supersedes lie in other batches, all over
    // memory: a few values ahead, each point's entry is fetched, and a few
    // values nearer, the earlier value that entry names.
    constexpr uint32_t kAhead = 8;
    const uint32_t count = static_cast<uint32_t>(batch.values.size());
    for (uint32_t i = 0; i < count; ++i) {
        if (i + 2 * kAhead < count) {
            const valueRef& far = batch.values[i + 2 * kAhead];
            if (far.booked && far.slot < m_vecNewest.size())
                __builtin_prefetch(&m_vecNewest[far.slot]);
        }
        if (i + kAhead < count) {
            const valueRef& near = batch.values[i + kAhead];
            if (near.booked && near.slot < m_vecNewest.size()) {
                const valuePos& pos = m_vecNewest[near.slot];
                if (pos.batch != nullptr && pos.batch != &batch)
                    __builtin_prefetch(&pos.batch->values[pos.index], 1);
            }
        }
        valueRef& v = batch.values[i];
        if (!v.booked) continue;  // written as it is
        if (v.slot >= m_vecNewest.size()) m_vecNewest.resize(v.slot + 1, valuePos{nullptr, 0});
        valuePos& newest = m_vecNewest[v.slot];
        const valuePos old = newest;
        newest = valuePos{&batch, i};
        if (old.batch == nullptr) continue;
        if (old.batch == &batch) {
            // Within one package every value is written, in order.
            v.prevSame = static_cast<int32_t>(old.index);
        } else {
            // Across packages only the newest waiting one: every value of
            // the point in the older batch goes.
            for (int32_t j = static_cast<int32_t>(old.index); j >= 0;
                 j = old.batch->values[static_cast<size_t>(j)].prevSame) {
                old.batch->values[static_cast<size_t>(j)].superseded = true;
                --old.batch->live;
            }
        }
    }
    batch.indexed = true;
}

void CValueBacklog::unindex(valueBatch& batch) {
    if (!batch.indexed) return;
    for (const valueRef& v : batch.values) {
        if (v.superseded || !v.booked) continue;  // a superseded one's entry names a later batch
        valuePos& newest = m_vecNewest[v.slot];
        if (newest.batch == &batch) newest = valuePos{nullptr, 0};
    }
    batch.indexed = false;
}

}  // namespace vyx_service
