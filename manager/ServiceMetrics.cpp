/*
 * Registers three gauges whose callbacks ask the alarm, event and relay workers for their current
 * counts. Each callback captures its own copy of the weak pointer, so registration neither
 * prolongs a worker's life nor depends on the caller's references.
 */
#include "manager/ServiceMetrics.h"

#include "alarm/CRealAlarmThread.h"
#include "event/CRealEventThread.h"
#include "metrics/QvMetrics.h"
#include "realtime/CRcvRDWrtRdsThread.h"

namespace vyx_service {

void registerWorkerMetrics(const std::weak_ptr<CRealAlarmThread>& alarm,
                           const std::weak_ptr<CRealEventThread>& event,
                           const std::weak_ptr<CRcvRDWrtRdsThread>& relay) {
    metrics::addSampled("qorvane_alarms_held", "Live alarms the alarm mirror holds",
                        metrics::sampledKind::gauge, [alarm] {
                            // The locked pointer keeps the worker alive until the count is read;
                            // if the owner lets go meanwhile, the worker is destroyed on this
                            // thread. A worker already gone reads as 0.
                            const auto a = alarm.lock();
                            return a ? static_cast<double>(a->almCount()) : 0.0;
                        });
    metrics::addSampled("qorvane_events_held", "Events the event mirror holds",
                        metrics::sampledKind::gauge, [event] {
                            const auto e = event.lock();
                            return e ? static_cast<double>(e->evtCount()) : 0.0;
                        });
    metrics::addSampled("qorvane_booked_points", "Points web clients have asked for",
                        metrics::sampledKind::gauge, [relay] {
                            const auto r = relay.lock();
                            return r ? static_cast<double>(r->bookedPointCount()) : 0.0;
                        });
}

}  // namespace vyx_service
