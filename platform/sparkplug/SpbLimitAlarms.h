// Limit alarms of the analog points the Sparkplug host writes, from the
// per-point limits of the point database (table analog_limit: TAG_NAME,
// HIGH_HIGH, HIGH, LOW, LOW_LOW, DEADBAND; a NULL limit is absent).
//
// Every value the host writes into an analog point with limits is checked
// (SpbLimit.h): a crossing raises an alarm through the local alarm service
// with the platform's texts (LimitText.h: "<label> 越上限 当前值<value>",
// alarm type 1, status 1..4); a move to another limit level while outside
// replaces that alarm (same id, new text and status); the return inside the
// band releases the alarm and adds the event "<label> 越限恢复 当前值<value>"
// through the event service. The deadband keeps a value chattering at a
// limit from raising an alarm per value.
//
//   CSpbLimitAlarms limits;
//   limits.load();                                   // on the caller's thread
//   if (CSpbLimitAlarms::point* p = limits.find(entry)) limits.check(*p, value, nowMs, sourceMs);
//
// Used by one thread at a time (the host's client thread after load).
#ifndef QORVANE_PLATFORM_SPARKPLUG_SPBLIMITALARMS_H
#define QORVANE_PLATFORM_SPARKPLUG_SPBLIMITALARMS_H

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/local/RealTimeDb.h"
#include "platform/sparkplug/SpbLimit.h"

namespace vyx_platform {
namespace sparkplug {

class CSpbLimitAlarms {
  public:
    // The limits of one analog point and where its value stands.
    struct point {
        std::string tag;
        std::string label;  // description, or the tag when that is empty
        spbLimits limits;
        ESpbLimitLevel level = ESpbLimitLevel::Normal;
        std::string alarmId;  // of the live alarm, "" when none
    };

    CSpbLimitAlarms();

    // Reads analog_limit from the point database; the number of points with
    // limits. Rows of unknown points or with unusable limits are skipped
    // with one WARN; a database without the table has no limits (INFO).
    size_t load();
    // Adds the limits of one analog point (load(), tests); false when the
    // point is unknown or the limits are unusable.
    bool add(const std::string& tag, const std::string& description, const spbLimits& limits);

    // The limits of an analog point; null when it has none.
    point* find(const local::RealTimeDb::PointEntry* entry) {
        if (m_mapPoints.empty()) return nullptr;
        auto it = m_mapPoints.find(entry);
        return it == m_mapPoints.end() ? nullptr : &it->second;
    }
    // A value just written into the point: raises, replaces or returns its
    // alarm. `sourceMs` is the value's time stamp from the edge node: the
    // id of an alarm derives from the point and the source time of its
    // crossing, so that both nodes of a redundant pair, fed the same
    // messages, raise the alarm under the same id.
    void check(point& p, double value, int64_t nowMs, int64_t sourceMs);

    size_t size() const { return m_mapPoints.size(); }
    unsigned long long alarmsRaised() const { return m_ullRaised.load(); }
    unsigned long long returns() const { return m_ullReturns.load(); }

  private:
    void raise(point& p, double value, int64_t nowMs, int64_t sourceMs);

    int m_iDomainId;
    int m_iAppId;
    std::unordered_map<const local::RealTimeDb::PointEntry*, point> m_mapPoints;
    std::atomic<unsigned long long> m_ullRaised{0};   // alarms raised or replaced
    std::atomic<unsigned long long> m_ullReturns{0};  // returns inside the band
};

}  // namespace sparkplug
}  // namespace vyx_platform

#endif  // QORVANE_PLATFORM_SPARKPLUG_SPBLIMITALARMS_H
