/*
 * Puts one lock around the mirror core: each method after construction takes m_mutex and forwards
 * to m_objCore, so handlers that hold the same lock never see the core halfway through a change. A
 * result is computed before the lock is released. The server list kept here is handed to the core
 * by initialize().
 */
#include "mirror/CMirrorWriter.h"

#include <utility>

namespace vyx_service {

// The servers are copied, so the caller's vector need not outlive the constructor.
CMirrorWriter::CMirrorWriter(const std::vector<redisSrvInfo>& servers, mirrorLayout layout,
                             const mirrorTexts& texts)
    : m_vecRedisSrv(servers), m_objCore(std::move(layout), texts) {}

int CMirrorWriter::initialize() {
    CMutexLock lock(m_mutex);
    return m_objCore.initialize(m_vecRedisSrv);
}

void CMirrorWriter::setWriteFence(std::shared_ptr<CWriteFence> fence) {
    CMutexLock lock(m_mutex);
    m_objCore.setWriteFence(std::move(fence));
}

void CMirrorWriter::expectFullList() {
    CMutexLock lock(m_mutex);
    m_objCore.expectFullList();
}

void CMirrorWriter::setServiceState(std::shared_ptr<const serviceState> state) {
    CMutexLock lock(m_mutex);
    m_objCore.setServiceState(std::move(state));
}

void CMirrorWriter::setAudit(std::chrono::milliseconds period,
                             std::shared_ptr<verifiedTimes> times) {
    CMutexLock lock(m_mutex);
    m_objCore.setAudit(period, std::move(times));
}

bool CMirrorWriter::needAllSync() const {
    CMutexLock lock(m_mutex);
    return m_objCore.needAllSync();
}

int CMirrorWriter::superviseConnection() {
    CMutexLock lock(m_mutex);
    return m_objCore.reconnect();
}

// Hands this object to the core as its source of records.
int CMirrorWriter::superviseRewrite() {
    CMutexLock lock(m_mutex);
    return m_objCore.resync(*this);
}

uint64_t CMirrorWriter::lastId() const {
    CMutexLock lock(m_mutex);
    return m_objCore.lastId();
}

void CMirrorWriter::releaseConnection() {
    CMutexLock lock(m_mutex);
    m_objCore.release();
}

}  // namespace vyx_service
