// The event service of the local platform stand-in: the bounded event
// history and its delivery to event clients (CAlmApiForEvtClt).
//
// A resumed client first receives the whole history (handleAllEvtMsg), then
// each add (handleAddEvtMsg) in order; suspended clients get nothing (their
// next resume starts with the history again). The history keeps the newest
// events only: platform.xml "event/history_limit", default 10 000.
//
//   auto& events = CLocalEventService::instance();
//   vyx_idlfile::SEvtInfoToEvtClt e;
//   e.set_content("Pump 3 started"); e.set_time_stamp(1650000000000);
//   events.addEvents({e});
//
// Control socket: "event.add" ({"events":[{...}]}, fields by record name)
// and "event.full", registered when the service is first used. A request is
// checked as a whole first: on any error nothing is applied. Thread-safe.
#ifndef QORVANE_PLATFORM_LOCAL_EVENTSERVICE_H
#define QORVANE_PLATFORM_LOCAL_EVENTSERVICE_H

#include "platform/local/StandInOnly.h"

#include <deque>
#include <string>
#include <vector>

#include "common/ThreadAnnotations.h"
#include "platform/idl/AlarmEvent.pb.h"
#include "platform/local/AlmDelivery.h"

namespace vyx_platform {
namespace local {

class CLocalEventService : public CDeliverySource {
  public:
    // Default bound of the history.
    static constexpr size_t kDefaultHistoryLimit = 10000;

    // The process's event service, created on first use (never destroyed).
    static CLocalEventService& instance();

    // Appends the events to the history (the oldest beyond the bound go) and
    // passes them on to resumed clients as one add.
    void addEvents(const std::vector<vyx_idlfile::SEvtInfoToEvtClt>& events);
    // Queues the whole history for every resumed client.
    void redeliverFull();
    // Empties the history and redelivers the (empty) full list.
    void clear();
    // Changes the bound (at least 1); the oldest events beyond it go.
    void setHistoryLimit(size_t limit);

    std::vector<vyx_idlfile::SEvtInfoToEvtClt> events() const;  // oldest first
    size_t size() const;
    size_t historyLimit() const;

    // CDeliverySource
    void attach(CDeliveryQueue& queue) override;
    void detach(CDeliveryQueue& queue) override;
    void resumeClient(CDeliveryQueue& queue) override;

  private:
    CLocalEventService();
    Delivery fullDelivery(int reason) const REQUIRES(m_mutex);
    void trim() REQUIRES(m_mutex);

    mutable vyx_service::CMutex m_mutex;  // guards the members below
    std::deque<vyx_idlfile::SEvtInfoToEvtClt> m_history GUARDED_BY(m_mutex);  // oldest first
    size_t m_nLimit GUARDED_BY(m_mutex);                                      // bound of m_history
    std::vector<CDeliveryQueue*> m_vecClient GUARDED_BY(m_mutex);             // attached clients
};

}  // namespace local
}  // namespace vyx_platform

#endif  // QORVANE_PLATFORM_LOCAL_EVENTSERVICE_H
