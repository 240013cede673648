/*
 * Maps analog points to their limits and turns level changes into alarms and events. load() fills
 * the map row by row through add(); from then on check() compares the new level with the stored
 * one and acts only on a change, calling raise() for a limit level, or releasing the alarm and
 * adding an event for Normal. The level and alarm id kept in each point carry an excursion from
 * one value to the next.
 */
#include "platform/sparkplug/SpbLimitAlarms.h"

#include <QSqlQuery>
#include <QVariant>

#include "platform/PlatformLog.h"
#include "platform/local/AlarmService.h"
#include "platform/local/EventService.h"
#include "platform/local/LimitText.h"
#include "platform/local/LocalPlatform.h"
#include "platform/sparkplug/SpbAlarms.h"
#include "platform/sparkplug/SpbPlatformCalls.h"

namespace vyx_platform {
namespace sparkplug {
namespace {

constexpr int kLimitType = 1;  // alarm and event type of an analog limit (as the simulator's)

// High-high and low-low are the more urgent alarms.
int priorityOf(ESpbLimitLevel level) {
    return level == ESpbLimitLevel::HighHigh || level == ESpbLimitLevel::LowLow ? 1 : 2;
}

// Also goes into the alarm id, so a change of this form changes the ids as well.
std::string keyTag(const std::string& tag) {
    return std::string(local::pointTableName(local::POINT_ANALOG)) + "." + tag + ".value";
}

// A column that may be NULL: false when it is.
bool optionalReal(const QVariant& v, double& out) {
    // On NULL, out keeps its default, which is how a missing DEADBAND becomes 0.
    if (v.isNull()) return false;
    out = v.toDouble();
    return true;
}

}  // namespace

CSpbLimitAlarms::CSpbLimitAlarms()
    : m_iDomainId(local::platformInt("node", "domain_id", 1)),
      m_iAppId(local::platformInt("node", "app_id", 1)) {}

bool CSpbLimitAlarms::add(const std::string& tag, const std::string& description,
                          const spbLimits& limits) {
    const local::RealTimeDb::PointEntry* entry =
        local::RealTimeDb::instance().findPoint(local::POINT_ANALOG, tag);
    if (entry == nullptr || *spbLimitsProblem(limits) != '\0') return false;
    // Reached only with usable input, so a refused call leaves the map as it was. A second call
    // for the same point replaces its label and limits but keeps its level and live alarm.
    point& p = m_mapPoints[entry];
    p.tag = tag;
    p.label = description.empty() ? tag : description;
    p.limits = limits;
    return true;
}

size_t CSpbLimitAlarms::load() {
    size_t skipped = 0;
    std::string firstSkipped;
    std::string error;
    const int rc = spbQueryPointDatabase(
        "qv_spb_limit",
        QStringLiteral(
            "SELECT l.TAG_NAME, a.DESCRIPTION, l.HIGH_HIGH, l.HIGH, l.LOW, l.LOW_LOW, "
            "l.DEADBAND FROM analog_limit l LEFT JOIN analog a ON a.TAG_NAME = l.TAG_NAME"),
        [&](const QSqlQuery& query) {
            const std::string tag = query.value(0).toString().toStdString();
            const std::string description = query.value(1).toString().toStdString();
            spbLimits l;
            l.hasHighHigh = optionalReal(query.value(2), l.highHigh);
            l.hasHigh = optionalReal(query.value(3), l.high);
            l.hasLow = optionalReal(query.value(4), l.low);
            l.hasLowLow = optionalReal(query.value(5), l.lowLow);
            optionalReal(query.value(6), l.deadband);
            // The counter moves only for a refused row and is 0 just once, so the log names the
            // first one. If its limits turn out fine, the point lookup must have refused it.
            if (!add(tag, description, l) && skipped++ == 0) {
                const char* problem = spbLimitsProblem(l);
                firstSkipped = tag + ": " + (*problem != '\0' ? problem : "unknown analog point");
            }
        },
        error);
    if (rc == 1) {
        LOG_WARN("模拟量限值表无法读取，点库打开失败: %s", error.c_str());
        return 0;
    }
    if (rc == 2) LOG_INFO("点库中没有模拟量限值表analog_limit(%s)，不做越限检查", error.c_str());
    if (skipped > 0) {
        LOG_WARN("模拟量限值表中%d行无效，已跳过，例如 %s", static_cast<int>(skipped),
                 firstSkipped.c_str());
    }
    if (!m_mapPoints.empty())
        LOG_INFO("模拟量限值表: %d个点做越限检查", static_cast<int>(m_mapPoints.size()));
    return m_mapPoints.size();
}

void CSpbLimitAlarms::check(point& p, double value, int64_t nowMs, int64_t sourceMs) {
    const ESpbLimitLevel next = spbLimitLevel(p.limits, p.level, value);
    if (next == p.level) return;
    // Stored before raise(), which takes status and priority from p.level.
    p.level = next;
    // A jump straight from a high to a low level comes here too: it replaces the alarm and adds no
    // return event.
    if (next != ESpbLimitLevel::Normal) {
        raise(p, value, nowMs, sourceMs);
        return;
    }
    ++m_ullReturns;
    // Empty when no alarm was accepted during this excursion; the event below is added all the
    // same.
    if (!p.alarmId.empty()) {
        std::string error;
        // Already removed by an operator (alarm.delete): nothing left to release.
        if (local::CLocalAlarmService::instance().releaseAlarms({p.alarmId}, error) != 0)
            LOG_DEBUG("Sparkplug: 越限报警已不在报警列表中: %s", error.c_str());
        // Cleared even when the release failed, so the next crossing forms an id of its own.
        p.alarmId.clear();
    }
    vyx_idlfile::SEvtInfoToEvtClt e;
    e.set_content(local::limitReturnText(p.label, value));
    e.set_key_id_tag(keyTag(p.tag));
    e.set_alm_type(kLimitType);
    e.set_alm_status(0);
    e.set_domain_id(m_iDomainId);
    e.set_location_id(0);
    e.set_app_id(m_iAppId);
    e.set_priority(2);
    e.set_dev_type(kLimitType);
    e.set_time_stamp(nowMs);
    local::CLocalEventService::instance().addEvents({e});
}

// sourceMs counts only while the point has no alarm id: High at source time 1000 forms the id from
// 1000, and a move to HighHigh at 5000 keeps that id. The alarm itself is given nowMs.
void CSpbLimitAlarms::raise(point& p, double value, int64_t nowMs, int64_t sourceMs) {
    // One alarm per excursion: a move to another level replaces it.
    const std::string id =
        p.alarmId.empty()
            ? spbAlarmId("spb-limit|" + keyTag(p.tag) + "|" + std::to_string(sourceMs))
            : p.alarmId;
    const int status = spbLimitAlarmStatus(p.level);
    vyx_idlfile::SAlmInfoToAlmClt a =
        spbHostAlarm(id, local::limitAlarmText(p.label, status, value), kLimitType, status,
                     priorityOf(p.level), m_iDomainId, m_iAppId, nowMs);
    a.set_key_id_tag(keyTag(p.tag));
    a.set_dev_type(kLimitType);
    std::string error;
    if (local::CLocalAlarmService::instance().addAlarms({a}, error) != 0) {
        LOG_WARN("Sparkplug: 越限报警未能加入报警服务: %s", error.c_str());
        return;
    }
    // Set only after the service took the alarm; on failure the previous id, or none, stays.
    p.alarmId = id;
    ++m_ullRaised;
}

}  // namespace sparkplug
}  // namespace vyx_platform
