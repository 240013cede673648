// The metrics read from the workers at each scrape: alarms and events the
// mirrors hold, points the relay has booked. Registered once the workers
// exist; the registrations hold the workers weakly, and are dropped by
// metrics::clearSampled() before the workers go.
#ifndef QORVANE_MANAGER_SERVICEMETRICS_H
#define QORVANE_MANAGER_SERVICEMETRICS_H

#include <memory>

namespace vyx_service {

class CRcvRDWrtRdsThread;
class CRealAlarmThread;
class CRealEventThread;

void registerWorkerMetrics(const std::weak_ptr<CRealAlarmThread>& alarm,
                           const std::weak_ptr<CRealEventThread>& event,
                           const std::weak_ptr<CRcvRDWrtRdsThread>& relay);

}  // namespace vyx_service

#endif  // QORVANE_MANAGER_SERVICEMETRICS_H
