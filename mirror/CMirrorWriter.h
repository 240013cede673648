// CMirrorWriter: what the alarm and the event mirror share around their
// core (mirror/CMirrorCore.h): the one lock of the mirror, its own copy of
// the server list, the core, and the calls the manager and the reconnect
// supervisor make on either mirror. Each call takes the lock for its whole
// run, as every handler of the mirror does.
//
//   class CRealAlarmThread : public CAlmApiForAlmClt, public CMirrorWriter {
//       // supplies the records (CMirrorRecords) and the handlers
//   };
//
// The mirror supplies its records through CMirrorRecords; the core calls
// them under m_mutex, held by the handler or entry that called the core.
#ifndef QORVANE_MIRROR_CMIRRORWRITER_H
#define QORVANE_MIRROR_CMIRRORWRITER_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/RedisSrvInfo.h"
#include "common/ThreadAnnotations.h"
#include "common/VerifiedTimes.h"
#include "mirror/CMirrorCore.h"
#include "redis/CWriteFence.h"
#include "redis/ServiceState.h"

namespace vyx_service {

class CMirrorWriter : protected CMirrorRecords {
  public:
    CMirrorWriter(const CMirrorWriter&) = delete;
    CMirrorWriter& operator=(const CMirrorWriter&) = delete;

    // Creates the connection manager (unconnected); 0 on success, 1 when it
    // cannot be created.
    int initialize();
    // Shares the process's write fence: from then on every transaction is
    // sent only while this node owns the writes. Without one the mirror
    // writes whenever it is connected. Call before deliveries start.
    void setWriteFence(std::shared_ptr<CWriteFence> fence);
    // Deliveries are about to start again (promotion): until the platform's
    // full list has arrived, no full rewrite runs and Redis keeps what it
    // holds. Call before the deliveries resume.
    void expectFullList();
    // Announces rewrites and repairs on the state channel and moves the
    // list's version in every transaction; call before deliveries start.
    void setServiceState(std::shared_ptr<const serviceState> state);
    // Audit period (0: none) and where a passed audit is recorded; call
    // before deliveries start.
    void setAudit(std::chrono::milliseconds period, std::shared_ptr<verifiedTimes> times);
    // A full rewrite is due (for tests and status reports).
    bool needAllSync() const;

  protected:
    CMirrorWriter(const std::vector<redisSrvInfo>& servers, mirrorLayout layout,
                  const mirrorTexts& texts);
    ~CMirrorWriter() = default;

    // The supervisor's entries (mirror/CMirrorCore.h: reconnect, resync).
    int superviseConnection();
    int superviseRewrite();
    // The highest id drawn so far.
    uint64_t lastId() const;
    // Releases the connection; the owner's destructor calls it once its
    // deliveries have stopped.
    void releaseConnection();

    mutable CMutex m_mutex;  // the mirror's one lock: guards the core and the mirror's copy
    std::vector<redisSrvInfo> m_vecRedisSrv GUARDED_BY(m_mutex);  // own copy of the servers
    // Connection, sync state, ids, resync flag and audit.
    CMirrorCore m_objCore GUARDED_BY(m_mutex);
};

}  // namespace vyx_service

#endif  // QORVANE_MIRROR_CMIRRORWRITER_H
