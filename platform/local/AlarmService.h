// The alarm service of the local platform stand-in: the live alarm list,
// keyed by uuid_base64, and its delivery to alarm clients
// (CAlmApiForAlmClt).
//
// A resumed client first receives the full list (handleAllAlmMsg), then
// every change in order: add, confirm, delete, release. Changes are applied
// to the list and offered to every resumed client; suspended clients get
// nothing (their next resume starts with the full list again).
//
// Tests and the simulator drive it directly:
//
//   auto& alarms = CLocalAlarmService::instance();
//   vyx_idlfile::SAlmInfoToAlmClt a;
//   a.set_uuid_base64("AAECAw=="); a.set_content("Pump 3 overload"); a.set_logic_state(...);
//   std::string error;
//   alarms.addAlarms({a}, error);
//   alarms.confirmAlarms({{"AAECAw==", {}, {}}}, error);
//   alarms.deleteAlarms({"AAECAw=="}, error);
//
// and over the control socket ("alarm.add", "alarm.confirm", "alarm.delete",
// "alarm.release", "alarm.full"; registered when the service is first used).
// A request is checked as a whole first: on any error nothing is applied.
// All operations are thread-safe.
#ifndef QORVANE_PLATFORM_LOCAL_ALARMSERVICE_H
#define QORVANE_PLATFORM_LOCAL_ALARMSERVICE_H

#include "platform/local/StandInOnly.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/ThreadAnnotations.h"
#include "platform/idl/AlarmEvent.pb.h"
#include "platform/local/AlmDelivery.h"

namespace vyx_platform {
namespace local {

// One confirmation: the alarm, and the key tag and time stamp that go with
// it in the confirm message (the alarm's own when not given).
struct alarmConfirm {
    std::string uuid_base64;
    std::optional<std::string> key_id_tag;
    std::optional<int64_t> time_stamp;
};

class CLocalAlarmService : public CDeliverySource {
  public:
    // The process's alarm service, created on first use (and never
    // destroyed, so clients may outlive static destruction order).
    static CLocalAlarmService& instance();

    // Each returns 0, or 1 with `error` set when the request is refused;
    // a refused request changes nothing.

    // Adds alarms (uuid_base64 required, non-empty). An alarm whose uuid is
    // in the list already replaces it (the platform re-sends changed
    // alarms); clients receive the message as given.
    int addAlarms(const std::vector<vyx_idlfile::SAlmInfoToAlmClt>& alarms, std::string& error);
    // Confirms listed alarms (unknown uuid: refused). Logic state 0 becomes
    // 1 and 2 becomes 3; other states stay, the confirmation is still passed
    // on (a client decides what a repeated confirmation means).
    int confirmAlarms(const std::vector<alarmConfirm>& items, std::string& error);
    // Removes listed alarms (unknown uuid: refused).
    int deleteAlarms(const std::vector<std::string>& uuids, std::string& error);
    int releaseAlarms(const std::vector<std::string>& uuids, std::string& error);
    // Queues the full list for every resumed client, after what is pending.
    void redeliverFull();
    // Empties the list and redelivers the (empty) full list.
    void clear();

    std::vector<vyx_idlfile::SAlmInfoToAlmClt> alarms() const;  // in uuid order
    size_t size() const;
    // Number of attached clients that are resumed.
    size_t resumedClients() const;

    // CDeliverySource
    void attach(CDeliveryQueue& queue) override;
    void detach(CDeliveryQueue& queue) override;
    void resumeClient(CDeliveryQueue& queue) override;

  private:
    CLocalAlarmService();
    enum class ERemoval { Delete, Release };
    int removeAlarms(const std::vector<std::string>& uuids, ERemoval kind, std::string& error);
    // The full list as of now. The delivery holds it as a serialized
    // SAlmCltAddAlm in pieces (a fraction of the parsed message's size) and
    // parses it on the delivery thread just before the handler runs.
    Delivery fullDelivery(int reason) const REQUIRES(m_mutex);
    void offerToClients(const Delivery& change) REQUIRES(m_mutex);
    bool unknownUuid(const std::vector<std::string>& uuids, std::string& error) const
        REQUIRES(m_mutex);

    mutable vyx_service::CMutex m_mutex;  // guards the members below
    // Live alarms by uuid, each as its serialized SAlmInfoToAlmClt: a parsed
    // message with its separately allocated strings takes several times the
    // space, and a large list is held for the whole run.
    std::map<std::string, std::string> m_mapAlarm GUARDED_BY(m_mutex);
    std::vector<CDeliveryQueue*> m_vecClient GUARDED_BY(m_mutex);  // attached clients
};

}  // namespace local
}  // namespace vyx_platform

#endif  // QORVANE_PLATFORM_LOCAL_ALARMSERVICE_H
