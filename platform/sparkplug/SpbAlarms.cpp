/*
 * Turns deaths, births and rebirth requests of edge nodes and devices into alarms and events of
 * the local services. Names such as "plant/e1" become fixed alarm ids, and raise() and clear()
 * keep m_setLive in step with them, so one fault adds one alarm however often it is reported.
 * Rebirth requests wait in m_mapRebirthDue until a birth or death of the node removes them; an
 * overdue one raises its alarm only when check() is called, so the owner has to call it regularly.
 * There is no locking here: all calls must come from one thread.
 */
#include "platform/sparkplug/SpbAlarms.h"

#include "platform/PlatformLog.h"
#include "platform/local/AlarmService.h"
#include "platform/local/EventService.h"
#include "platform/local/LocalPlatform.h"
#include "platform/sparkplug/SpbPlatformCalls.h"

namespace vyx_platform {
namespace sparkplug {
namespace {

// Alarm and event type of a communication fault (as the simulator's).
constexpr int kCommType = 5;
constexpr int kPriority = 1;

}  // namespace

// Three bytes form one 24-bit number, read back as four 6-bit indexes into kChars: "Man" is
// 0x4D616E, which gives 19, 22, 5 and 46, so "TWFu". Equal keys give equal ids, which is how a
// repeated fault finds its own alarm again.
std::string spbAlarmId(const std::string& in) {
    static const char* const kChars =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                           (static_cast<unsigned char>(in[i + 1]) << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        out += kChars[(v >> 18) & 63];
        out += kChars[(v >> 12) & 63];
        out += kChars[(v >> 6) & 63];
        out += kChars[v & 63];
    }
    // One or two bytes are left over: the missing ones count as zero bits and '=' fills up to four
    // characters, so "M" gives "TQ==" and "Ma" gives "TWE=".
    if (i < in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += kChars[(v >> 18) & 63];
        out += kChars[(v >> 12) & 63];
        out += i + 1 < in.size() ? kChars[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

namespace {

std::string nodeName(const std::string& group, const std::string& edgeNode) {
    return group + "/" + edgeNode;
}

// The prefix keeps the communication alarm and the rebirth alarm of the same node apart; without
// it both would share one id.
std::string commId(const std::string& name) {
    return spbAlarmId("spb-comm|" + name);
}

std::string rebirthId(const std::string& name) {
    return spbAlarmId("spb-rebirth|" + name);
}

}  // namespace

CSpbAlarms::CSpbAlarms(int64_t rebirthTimeoutMs)
    : m_llRebirthTimeoutMs(rebirthTimeoutMs),
      m_iDomainId(local::platformInt("node", "domain_id", 1)),
      m_iAppId(local::platformInt("node", "app_id", 1)) {}

void CSpbAlarms::raise(const std::string& id, const std::string& content, int status,
                       int64_t nowMs) {
    if (m_setLive.count(id) > 0) return;
    const vyx_idlfile::SAlmInfoToAlmClt a =
        spbHostAlarm(id, content, kCommType, status, kPriority, m_iDomainId, m_iAppId, nowMs);
    std::string error;
    if (local::CLocalAlarmService::instance().addAlarms({a}, error) != 0) {
        LOG_WARN("Sparkplug: 通信报警未能加入报警服务: %s", error.c_str());
        return;
    }
    // Reached only when the service took the alarm. After a failed add the id stays out of the
    // set, so the next check() or death tries again.
    m_setLive.insert(id);
}

void CSpbAlarms::clear(const std::string& id) {
    // The id is forgotten before the delete and whatever its outcome, so a later fault can raise
    // the alarm anew.
    if (m_setLive.erase(id) == 0) return;
    std::string error;
    // Already deleted by an operator (alarm.delete): nothing left to clear.
    if (local::CLocalAlarmService::instance().deleteAlarms({id}, error) != 0) {
        LOG_DEBUG("Sparkplug: 通信报警已不在报警列表中: %s", error.c_str());
    }
}

void CSpbAlarms::event(const std::string& content, int status, int64_t nowMs) {
    vyx_idlfile::SEvtInfoToEvtClt e;
    e.set_content(content);
    e.set_alm_type(kCommType);
    e.set_alm_status(status);
    e.set_domain_id(m_iDomainId);
    e.set_location_id(0);
    e.set_app_id(m_iAppId);
    e.set_priority(kPriority);
    e.set_time_stamp(nowMs);
    local::CLocalEventService::instance().addEvents({e});
}

// Ends the wait for a rebirth and both alarms of the node. Alarms of its devices stay until
// deviceBorn() is called for them.
void CSpbAlarms::nodeBorn(const std::string& group, const std::string& edgeNode, int64_t nowMs) {
    const std::string name = nodeName(group, edgeNode);
    m_mapRebirthDue.erase(std::make_pair(group, edgeNode));
    clear(commId(name));
    clear(rebirthId(name));
    event(name + " 上线(出生证书)", 0, nowMs);
}

void CSpbAlarms::deviceBorn(const std::string& group, const std::string& edgeNode,
                            const std::string& device, int64_t nowMs) {
    const std::string name = nodeName(group, edgeNode) + "/" + device;
    // Must be asked before clear() removes the id: the event is added only for a device that comes
    // back from a death.
    if (m_setLive.count(commId(name)) > 0) event(name + " 上线(出生证书)", 0, nowMs);
    clear(commId(name));
}

void CSpbAlarms::nodeDied(const std::string& group, const std::string& edgeNode, int64_t nowMs) {
    const std::string name = nodeName(group, edgeNode);
    m_mapRebirthDue.erase(std::make_pair(group, edgeNode));
    clear(rebirthId(name));
    raise(commId(name), name + " 通信中断", 1, nowMs);
    // Added for each death reported, even when raise() skipped an alarm that is already live.
    event(name + " 离线(死亡证书)", 1, nowMs);
}

void CSpbAlarms::deviceDied(const std::string& group, const std::string& edgeNode,
                            const std::string& device, int64_t nowMs) {
    const std::string name = nodeName(group, edgeNode) + "/" + device;
    raise(commId(name), name + " 通信中断", 1, nowMs);
    event(name + " 离线(死亡证书)", 1, nowMs);
}

void CSpbAlarms::rebirthRequested(const std::string& group, const std::string& edgeNode,
                                  int64_t nowMs) {
    // emplace() leaves an existing entry alone, so repeated requests do not push the deadline out:
    // with a timeout of 10000 ms and requests at 0 and 5000, the alarm is due at 10000.
    m_mapRebirthDue.emplace(std::make_pair(group, edgeNode), nowMs);
    event(nodeName(group, edgeNode) + " 请求重新出生", 0, nowMs);
}

void CSpbAlarms::check(int64_t nowMs) {
    for (const auto& due : m_mapRebirthDue) {
        if (nowMs - due.second < m_llRebirthTimeoutMs) continue;
        const std::string name = nodeName(due.first.first, due.first.second);
        // A dead node has its communication alarm already.
        if (m_setLive.count(commId(name)) > 0) continue;
        // The entry stays in the map after this; m_setLive stops the next check() from raising the
        // alarm a second time.
        raise(rebirthId(name), name + " 重新出生请求未响应", 2, nowMs);
    }
}

}  // namespace sparkplug
}  // namespace vyx_platform
