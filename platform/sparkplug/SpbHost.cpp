/*
 * Feeds the real-time database from MQTT messages of Sparkplug edge nodes. The client calls back
 * into CSpbHost, where onMessage() parses the topic, decodes the payload and lets the session book
 * judge it; apply() then writes the verdict to the points, and after that runs limit checks,
 * alarms and rebirth requests. Session, mapping and alarm state belongs to the client thread,
 * while the counters are atomics that stats() can read from elsewhere. The functions at the end
 * keep one host for the process behind g_hostMutex and publish its counters in the status reply.
 */
#include "platform/sparkplug/SpbHost.h"

#include <rapidjson/document.h>

#include <chrono>
#include <mutex>

#include "platform/CCommonConfigParse.h"
#include "platform/CFileUtil.h"
#include "platform/PlatformLog.h"
#include "platform/local/LocalPlatform.h"
#include "platform/sparkplug/SpbValue.h"

namespace vyx_platform {
namespace sparkplug {
namespace {

constexpr int64_t kReportEveryMs = 10000;

// Milliseconds since the epoch, the unit of Sparkplug time stamps, because it stands in for the
// payload's time when that has none.
int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

CSpbHost::CSpbHost(const spbConfig& config)
    : m_config(config),
      m_book([&config] {
          spbSessionSettings s;
          s.rebirthDebounceMs = config.rebirthDebounceMs;
          return s;
      }()),
      m_alarms(config.rebirthTimeoutMs) {}

// The client calls back into this object, and the report strings and counters are declared after
// m_ptrClient, so they would be destroyed before it. Stopping here ends the callbacks while the
// members still exist.
CSpbHost::~CSpbHost() {
    stop();
}

int CSpbHost::start() {
    if (m_ptrClient) return 0;
    // The mapping and the limits have to be loaded before the client starts, since its callbacks
    // use both without a lock.
    m_map.load(m_config.mapByName);
    m_limits.load();
    m_ptrClient = std::make_unique<CSpbMqttClient>(m_config, *this);
    if (m_ptrClient->start() != 0) {
        // Dropping the client lets a later start() try again; otherwise the check at the top would
        // take the failed one for a running one.
        m_ptrClient.reset();
        return 1;
    }
    return 0;
}

void CSpbHost::stop() {
    if (m_ptrClient) m_ptrClient->stop();
}

// Each counter is loaded on its own, so the result is no snapshot of one instant: a message may be
// counted while its changes are not yet.
spbHostStats CSpbHost::stats() const {
    spbHostStats s;
    s.connected = m_ptrClient && m_ptrClient->connected();
    s.connects = m_ptrClient ? m_ptrClient->connects() : 0;
    s.nodesOnline = m_ullNodesOnline.load();
    s.devicesOnline = m_ullDevicesOnline.load();
    s.messages = m_ullMessages.load();
    s.metricChanges = m_ullChanges.load();
    s.refusedPayloads = m_ullRefusedPayloads.load();
    s.refusedValues = m_ullRefusedValues.load();
    s.unmapped = m_ullUnmapped.load();
    s.rebirths = m_ullRebirths.load();
    s.limitAlarms = m_limits.alarmsRaised();
    s.limitReturns = m_limits.returns();
    return s;
}

void CSpbHost::refusePayload(const std::string& what) {
    ++m_ullRefusedPayloads;
    // Only the first refusal since the last report is kept as the example; the later ones are just
    // counted.
    if (m_ullPayloadsSince++ == 0) m_strPayloadExample = what;
    reportPaced(wallMs(), false);
}

void CSpbHost::refuseValue(const std::string& what) {
    ++m_ullRefusedValues;
    if (m_ullValuesSince++ == 0) m_strValueExample = what;
    reportPaced(wallMs(), false);
}

// Payloads and values share one interval. The first refusal is reported at once with count 1; if
// five more follow within 10 s they are held back, and the next refusal or idle call after that
// logs them as 5 beside the running total.
void CSpbHost::reportPaced(int64_t nowMs, bool force) {
    if (m_ullPayloadsSince == 0 && m_ullValuesSince == 0) return;
    if (!force && m_llLastReportMs != 0 && nowMs - m_llLastReportMs < kReportEveryMs) return;
    m_llLastReportMs = nowMs;
    if (m_ullPayloadsSince > 0) {
        LOG_WARN("Sparkplug: 拒收%llu条消息(共%llu), 例如: %s", m_ullPayloadsSince,
                 m_ullRefusedPayloads.load(), m_strPayloadExample.c_str());
        m_ullPayloadsSince = 0;
    }
    if (m_ullValuesSince > 0) {
        LOG_WARN("Sparkplug: 拒收%llu个指标值(共%llu), 例如: %s", m_ullValuesSince,
                 m_ullRefusedValues.load(), m_strValueExample.c_str());
        m_ullValuesSince = 0;
    }
}

// Without these calls a quiet connection would leave due rebirths unsent, overdue ones without an
// alarm, and held-back refusals unreported.
void CSpbHost::onIdle(int64_t nowMs) {
    for (const auto& node : m_book.tick(nowMs))
        requestRebirth(node.first, node.second);
    m_alarms.check(nowMs);
    reportPaced(nowMs, false);
}

void CSpbHost::onConnected(int64_t nowMs, bool again) {
    // On the first connection there are no earlier sessions to renew; only a reconnect asks the
    // nodes the book names for a new birth.
    if (!again) return;
    for (const auto& node : m_book.reconnected(nowMs))
        requestRebirth(node.first, node.second);
}

void CSpbHost::onConnectionLost() {
    const auto nodes = m_book.connectionLost();
    if (nodes.empty()) return;
    LOG_INFO("Sparkplug: 与MQTT服务器断开, %d个边缘节点的点置为可疑",
             static_cast<int>(nodes.size()));
    // One batch covers all the nodes. Values stay as they are and only the status bit is added,
    // until new data overwrites the status.
    local::RealTimeDb::CUpdateBatch batch(local::RealTimeDb::instance());
    for (const auto& node : nodes)
        markPoints(batch, node, nullptr, kSpbStatusQuestionable);
}

void CSpbHost::requestRebirth(const std::string& group, const std::string& edgeNode) {
    // The request is counted and its timeout started only when publish() returns 0, so a request
    // that was not sent cannot raise the alarm for an unanswered one.
    if (m_ptrClient->publish(spbNodeCommandTopic(group, edgeNode),
                             encodeSpbRebirthRequest(static_cast<uint64_t>(wallMs()))) == 0) {
        ++m_ullRebirths;
        m_alarms.rebirthRequested(group, edgeNode, wallMs());
        LOG_INFO("Sparkplug: 请求边缘节点%s/%s重新发布出生证书(Node Control/Rebirth)",
                 group.c_str(), edgeNode.c_str());
    }
}

void CSpbHost::onMessage(const std::string& topicText, const void* data, size_t size) {
    spbTopic topic;
    std::string why;
    if (parseSpbTopic(topicText, topic, why) != 0) {
        // The topic is cut to 200 bytes because it comes from outside and ends up in the log.
        refusePayload("主题" + topicText.substr(0, 200) + ": " + why);
        return;
    }
    if (topic.type == ESpbMsgType::STATE) {
        if (topic.hostId != m_config.hostId) return;
        // Our own STATE: a stale death (from an earlier connection) must not
        // stand; the current birth is published again.
        rapidjson::Document doc;
        doc.Parse(static_cast<const char*>(data), size);
        // Each step guards the next: a body that is no JSON object, or has no boolean "online", is
        // ignored, and so is a STATE that says online, such as the birth this host publishes
        // itself. Only {"online": false} under our own host id, while connected, leads to a new
        // birth.
        if (!doc.HasParseError() && doc.IsObject() && doc.HasMember("online") &&
            doc["online"].IsBool() && !doc["online"].GetBool() && m_ptrClient->connected()) {
            LOG_INFO("Sparkplug: 收到本主机%s的旧STATE死亡消息, 重新发布STATE",
                     m_config.hostId.c_str());
            m_ptrClient->republishBirth();
        }
        return;
    }
    // Commands travel from a host to the nodes, this host's own rebirth requests among them, so
    // they carry no data for the points and are dropped before decoding and counting.
    if (topic.type == ESpbMsgType::NCMD || topic.type == ESpbMsgType::DCMD) return;
    spbPayload payload;
    if (decodeSpbPayload(data, size, payload, why) != 0) {
        refusePayload(topicText + ": " + why);
        return;
    }
    // Counts what was decoded, including messages the book refuses afterwards; those appear among
    // the refused payloads too.
    ++m_ullMessages;
    const int64_t now = wallMs();
    spbVerdict verdict;
    m_book.handle(topic, payload, now, verdict);
    apply(topic, verdict, now,
          payload.hasTimestamp ? static_cast<int64_t>(payload.timestamp) : now);
    if (verdict.nodeBirth) {
        // Device births that overtook this node birth.
        std::vector<spbParked> parked = m_book.takeParked(topic.group, topic.edgeNode);
        for (const spbParked& p : parked) {
            spbVerdict v;
            m_book.handle(p.topic, p.payload, now, v);
            apply(p.topic, v, now,
                  p.payload.hasTimestamp ? static_cast<int64_t>(p.payload.timestamp) : now);
        }
    }
    // Stored after the parked births so that devices brought online by them are counted.
    m_ullNodesOnline = m_book.nodesOnline();
    m_ullDevicesOnline = m_book.devicesOnline();
}

// Adds `bit` to the points recorded for a node: with a null `device` to all of them, otherwise
// only to that device's, where "" means the node's own. A node that has fed no point yet has no
// entry and nothing happens. Value and other status bits are kept: 4 with bit 2 added becomes 6.
void CSpbHost::markPoints(local::RealTimeDb::CUpdateBatch& batch, const nodeKey& node,
                          const std::string* device, uint32_t bit) {
    auto it = m_mapNodePoints.find(node);
    if (it == m_mapNodePoints.end()) return;
    for (auto& dev : it->second) {
        if (device != nullptr && dev.first != *device) continue;
        for (const auto& point : dev.second) {
            batch.update(point.first, point.second, [bit](local::PointState& s) {
                // A point that already has the bit is left alone and reported as unchanged.
                if ((s.status & bit) == bit) return false;
                s.status |= bit;
                return true;
            });
        }
    }
}

// Carries out one verdict in a fixed order: log lines, database batch, limit checks, alarms and
// events, and last the rebirth request. `nowMs` is the host's clock; `sourceMs` is the fallback
// time for metrics without a time stamp of their own.
void CSpbHost::apply(const spbTopic& topic, const spbVerdict& v, int64_t nowMs, int64_t sourceMs) {
    const nodeKey node(topic.group, topic.edgeNode);
    const std::string nodeText = topic.group + "/" + topic.edgeNode;
    if (v.refused)
        refusePayload(std::string(spbMsgTypeName(topic.type)) + " " + nodeText + ": " + v.problem);
    if (!v.problem.empty() && !v.refused) {
        LOG_DEBUG("Sparkplug: %s %s: %s", spbMsgTypeName(topic.type), nodeText.c_str(),
                  v.problem.c_str());
    }
    if (v.nodeBirth) {
        LOG_INFO("Sparkplug: 边缘节点%s上线(NBIRTH, %d个指标)", nodeText.c_str(),
                 static_cast<int>(v.metrics.size()));
    } else if (v.nodeDeath) {
        LOG_INFO("Sparkplug: 边缘节点%s离线(NDEATH), 其点置为无效", nodeText.c_str());
    } else if (v.deviceDeath) {
        LOG_INFO("Sparkplug: 设备%s/%s离线(DDEATH), 其点置为无效", nodeText.c_str(),
                 v.device.c_str());
    } else if (v.questionable) {
        LOG_INFO("Sparkplug: 边缘节点%s的点置为可疑: %s", nodeText.c_str(), v.problem.c_str());
    }
    {
        local::RealTimeDb::CUpdateBatch batch(local::RealTimeDb::instance());
        // Asked once, after the book has handled the message, so that every value written in this
        // batch gets the same status: 0, or 4 while the node is questionable.
        const uint32_t status =
            m_book.nodeQuestionable(topic.group, topic.edgeNode) ? kSpbStatusQuestionable : 0;
        for (const spbResolved& r : v.metrics) {
            const spbMetric& m = *r.metric;
            const spbPointRef* point =
                m_map.resolve(topic.group, topic.edgeNode, r.device, r.name, r.datatype);
            if (point == nullptr) {
                ++m_ullUnmapped;
                continue;
            }
            // Recorded before the value is looked at, so a point whose value is null or refused is
            // still marked when the node or device dies. It is a set, so repeats add nothing.
            m_mapNodePoints[node][r.device].insert(std::make_pair(point->code, point->entry));
            if (m.isNull) {
                // The edge node does not know the value: keep it, mark it.
                batch.update(point->code, point->entry, [](local::PointState& s) {
                    s.status |= kSpbStatusQuestionable;
                    return true;
                });
                continue;
            }
            double value = 0.0;
            std::string why;
            if (spbPointValue(m, r.datatype, point->code, value, why) != 0) {
                refuseValue(nodeText + (r.device.empty() ? "" : "/" + r.device) + " " + r.name +
                            " -> " + local::pointTableName(point->code) + " " +
                            point->entry->first + ": " + why);
                continue;
            }
            const std::string bad =
                batch.update(point->code, point->entry, [value, status](local::PointState& s) {
                    s.value = value;
                    // Assigned, not combined: a good value also removes the invalid or
                    // questionable bit left by an earlier death or gap, for example 6 becomes 0.
                    s.status = status;
                    return true;
                });
            if (bad.empty()) {
                ++m_ullChanges;
                if (point->code == local::POINT_ANALOG) {
                    // Only queued here, since the batch is still open. The time is the metric's
                    // own, else the payload's, else the time of arrival.
                    if (CSpbLimitAlarms::point* limited = m_limits.find(point->entry))
                        m_vecLimitChecks.push_back(limitCheck{
                            limited, value,
                            m.hasTimestamp ? static_cast<int64_t>(m.timestamp) : sourceMs});
                }
            } else {
                refuseValue(nodeText + " " + r.name + ": " + bad);
            }
        }
        // The marks come after the values of the same message; the other way round, the status
        // written with a value would wipe them out.
        if (v.questionable) markPoints(batch, node, nullptr, kSpbStatusQuestionable);
        if (v.nodeDeath) markPoints(batch, node, nullptr, kSpbStatusInvalid);
        if (v.deviceDeath) markPoints(batch, node, &v.device, kSpbStatusInvalid);
    }
    // Alarms and events outside the database's lock.
    for (const limitCheck& c : m_vecLimitChecks)
        m_limits.check(*c.point, c.value, nowMs, c.sourceMs);
    // The list is a member reused by each call, so it must be emptied or the next message would
    // check these values again.
    m_vecLimitChecks.clear();
    if (v.nodeBirth) m_alarms.nodeBorn(topic.group, topic.edgeNode, nowMs);
    if (v.deviceBirth) m_alarms.deviceBorn(topic.group, topic.edgeNode, v.device, nowMs);
    if (v.nodeDeath) m_alarms.nodeDied(topic.group, topic.edgeNode, nowMs);
    if (v.deviceDeath) m_alarms.deviceDied(topic.group, topic.edgeNode, v.device, nowMs);
    // Has to follow the births and deaths above: nodeBorn() and nodeDied() drop the node's pending
    // request, and would drop this one as well if it were sent earlier.
    if (v.rebirth) requestRebirth(topic.group, topic.edgeNode);
}

namespace {
vyx_service::CMutex g_hostMutex;
std::unique_ptr<CSpbHost> g_ptrHost GUARDED_BY(g_hostMutex);
}  // namespace

void startPlatformSparkplugHost() {
    static std::once_flag once;
    // Registered once per process, however often the host is started or stopped. The callback
    // looks the host up each time and adds nothing to the reply when there is none. It takes
    // g_hostMutex itself through platformSparkplugStats().
    std::call_once(once, [] {
        local::registerStatusProvider("sparkplug", [](local::ControlReplyWriter& reply) {
            spbHostStats s;
            if (platformSparkplugStats(s) != 0) return;
            reply.Key("sparkplug");
            reply.StartObject();
            reply.Key("connected");
            reply.Bool(s.connected);
            const std::pair<const char*, unsigned long long> counters[] = {
                {"connects", s.connects},
                {"nodes_online", s.nodesOnline},
                {"devices_online", s.devicesOnline},
                {"messages", s.messages},
                {"metric_changes", s.metricChanges},
                {"refused_payloads", s.refusedPayloads},
                {"refused_values", s.refusedValues},
                {"unmapped", s.unmapped},
                {"rebirths_requested", s.rebirths},
                {"limit_alarms", s.limitAlarms},
                {"limit_returns", s.limitReturns}};
            for (const auto& c : counters) {
                reply.Key(c.first);
                reply.Uint64(c.second);
            }
            reply.EndObject();
        });
    });
    vyx_service::CMutexLock lock(g_hostMutex);
    // A second call finds the running host and changes nothing; the lock is held to the end, so
    // two callers cannot both create one.
    if (g_ptrHost) return;
    const std::string path = CFileUtil::getPathOfCfgFile("platform.xml", "platform");
    CCommonConfigParse parser;
    if (parser.load(path) != 0) return;  // absent or broken: logged where the platform reads it
    spbConfig cfg;
    std::vector<std::string> problems;
    if (readSpbConfig(parser, cfg, problems) != 0) {
        for (const std::string& p : problems)
            LOG_ERROR("Sparkplug主机未启动, platform.xml %s: %s", path.c_str(), p.c_str());
        return;
    }
    if (!cfg.enabled) {
        LOG_DEBUG("Sparkplug主机未启用(platform.xml sparkplug)");
        return;
    }
    g_ptrHost = std::make_unique<CSpbHost>(cfg);
    if (g_ptrHost->start() != 0) {
        // An empty pointer means no host: status replies then leave the member out, and a later
        // call can start again.
        g_ptrHost.reset();
        return;
    }
    LOG_INFO("Sparkplug主机已启动: 主机%s, 服务器%s:%d", cfg.hostId.c_str(), cfg.host.c_str(),
             cfg.port);
}

// The lock is held while the counters are read, so the host cannot be destroyed in the middle of
// it.
int platformSparkplugStats(spbHostStats& out) {
    vyx_service::CMutexLock lock(g_hostMutex);
    if (!g_ptrHost) return 1;
    out = g_ptrHost->stats();
    return 0;
}

void stopPlatformSparkplugHost() {
    std::unique_ptr<CSpbHost> host;
    {
        vyx_service::CMutexLock lock(g_hostMutex);
        // Taken out under the lock but destroyed after it, so a status request does not wait for
        // the client thread to end; it finds no host and returns 1. Without a host this swaps two
        // empty pointers.
        host.swap(g_ptrHost);
    }
    host.reset();  // joins the client thread
}

}  // namespace sparkplug
}  // namespace vyx_platform
