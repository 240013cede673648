// Communication alarms and events of the Sparkplug B host, raised through
// the local alarm and event services as the platform raises its own:
//   - an edge node or device that dies (NDEATH, DDEATH) raises a
//     communication alarm "<group>/<edge node>[/<device>] 通信中断"; its
//     next birth deletes it again;
//   - a rebirth request that no NBIRTH answers within the configured time
//     raises "<group>/<edge node> 重新出生请求未响应" (unless the node has
//     its communication alarm); the birth deletes it;
//   - births, deaths and rebirth requests each add an event.
// Alarm ids are derived from the node or device, so a repeated death does
// not pile up alarms. Confirming stays with the control socket.
//
//   CSpbAlarms alarms(rebirthTimeoutMs);
//   alarms.nodeDied("plant", "e1", nowMs);
//   alarms.check(nowMs);   // now and then: overdue rebirths
//
// Used by the host's client thread only.
#ifndef QORVANE_PLATFORM_SPARKPLUG_SPBALARMS_H
#define QORVANE_PLATFORM_SPARKPLUG_SPBALARMS_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace vyx_platform {
namespace sparkplug {

// An alarm id (uuid_base64) derived from a text key: its base64.
std::string spbAlarmId(const std::string& key);

class CSpbAlarms {
  public:
    explicit CSpbAlarms(int64_t rebirthTimeoutMs);

    void nodeBorn(const std::string& group, const std::string& edgeNode, int64_t nowMs);
    void deviceBorn(const std::string& group, const std::string& edgeNode,
                    const std::string& device, int64_t nowMs);
    void nodeDied(const std::string& group, const std::string& edgeNode, int64_t nowMs);
    void deviceDied(const std::string& group, const std::string& edgeNode,
                    const std::string& device, int64_t nowMs);
    void rebirthRequested(const std::string& group, const std::string& edgeNode, int64_t nowMs);
    // Raises the alarms of rebirth requests overdue at nowMs.
    void check(int64_t nowMs);

  private:
    void raise(const std::string& id, const std::string& content, int status, int64_t nowMs);
    void clear(const std::string& id);
    void event(const std::string& content, int status, int64_t nowMs);

    int64_t m_llRebirthTimeoutMs;
    int m_iDomainId;
    int m_iAppId;
    std::set<std::string> m_setLive;  // alarm ids this host raised and has not cleared
    // Rebirth requests not yet answered: node -> time of the first request.
    std::map<std::pair<std::string, std::string>, int64_t> m_mapRebirthDue;
};

}  // namespace sparkplug
}  // namespace vyx_platform

#endif  // QORVANE_PLATFORM_SPARKPLUG_SPBALARMS_H
