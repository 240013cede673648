/*
 * Builds one MULTI block on a borrowed manager while counting the replies it will owe. Queued
 * commands pass through account(), which either raises that count or latches the failure flag that
 * turns later adds into no-ops. Closing adds EXEC, and finish() or discard() then hands the count
 * to the manager once, going through abandon() when the block is incomplete.
 */
#include "redis/CRedisTxn.h"

#include <utility>

namespace vyx_service {

CRedisTxn::CRedisTxn(CRedisConMng& con, bool pipelined) : m_ptrCon(&con), m_bPipelined(pipelined) {
    account(m_ptrCon->redisAppendArgs({"MULTI"}));
}

CRedisTxn::CRedisTxn(CRedisTxn&& other) noexcept
    : m_ptrCon(other.m_ptrCon),
      m_ullQueued(other.m_ullQueued),
      m_bAppendFailed(other.m_bAppendFailed),
      m_bClosed(other.m_bClosed),
      m_bFinished(other.m_bFinished),
      m_bPipelined(other.m_bPipelined) {
    other.m_bFinished = true;  // the moved-from object owes no replies
}

CRedisTxn& CRedisTxn::operator=(CRedisTxn&& other) noexcept {
    if (this != &other) {
        // This object's own count is overwritten unread, so assign only to a transaction already
        // finished, discarded or moved from.
        m_ptrCon = other.m_ptrCon;
        m_ullQueued = other.m_ullQueued;
        m_bAppendFailed = other.m_bAppendFailed;
        m_bClosed = other.m_bClosed;
        m_bFinished = other.m_bFinished;
        m_bPipelined = other.m_bPipelined;
        other.m_bFinished = true;
    }
    return *this;
}

// MULTI, one set(), an encoded buffer of 3 commands and EXEC give 1 + 1 + 3 + 1 = 6 replies; a
// refused buffer adds none.
void CRedisTxn::account(int status, uint64_t commands) {
    if (status == 0) {
        m_ullQueued += commands;
    } else {
        m_bAppendFailed = true;  // logged by the manager
    }
}

void CRedisTxn::add(const redisCommand& args) {
    if (m_bAppendFailed) return;
    account(m_ptrCon->redisAppendArgs(args));
    m_ptrCon->sendQueuedOver(kTxnSendBytes);  // a failure surfaces in finish()
}

void CRedisTxn::set(const std::string& key, const std::string& value) {
    if (m_bAppendFailed) return;
    account(m_ptrCon->redisAppendCmd("SET", key, value));
    m_ptrCon->sendQueuedOver(kTxnSendBytes);
}

void CRedisTxn::addEncoded(const char* data, size_t size, uint64_t commands) {
    if (m_bAppendFailed) return;
    account(m_ptrCon->redisAppendEncoded(data, size), commands);
    m_ptrCon->sendQueuedOver(kTxnSendBytes);
}

void CRedisTxn::close() {
    if (m_bClosed) return;
    m_bClosed = true;
    // EXEC here would apply a partial set of writes.
    if (m_bAppendFailed) return;
    account(m_ptrCon->redisAppendArgs({"EXEC"}));
}

writeResult CRedisTxn::commit() {
    close();
    return finish();
}

writeResult CRedisTxn::finish() {
    // The replies are already consumed, so a second read would take those of later commands.
    if (m_bFinished) return writeResult::failed;
    m_bFinished = true;
    // Also taken when close() was never called.
    if (!complete()) return abandon();
    bool aborted = false;
    if (m_ptrCon->redisGetReplyAll(m_ullQueued, &aborted, m_bPipelined) == 0) {
        return writeResult::done;
    }
    return aborted ? writeResult::fenced : writeResult::failed;
}

writeResult CRedisTxn::abandon() {
    // The count is 0 when MULTI itself was refused.
    if (m_ullQueued > 0) m_ptrCon->redisGetReplyAll(m_ullQueued, nullptr, m_bPipelined);
    m_ptrCon->setRedisDisConnected();
    return writeResult::failed;
}

writeResult CRedisTxn::discard() {
    if (m_bFinished || m_bClosed) return writeResult::failed;
    m_bClosed = true;
    m_bFinished = true;
    if (!m_bAppendFailed) account(m_ptrCon->redisAppendArgs({"DISCARD"}));
    // Tests the flag again because queuing DISCARD may just have set it.
    if (m_bAppendFailed) return abandon();
    return m_ptrCon->redisGetReplyAll(m_ullQueued, nullptr, m_bPipelined) == 0
               ? writeResult::done
               : writeResult::failed;
}

}  // namespace vyx_service
