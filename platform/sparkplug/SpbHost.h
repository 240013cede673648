// The Sparkplug B host application of the local platform: a data source
// that feeds the real-time database from the edge nodes of the configured
// groups, as the simulator feeds it from random walks.
//
//   startPlatformSparkplugHost();   // reads platform.xml; nothing when the section is absent
//   ...
//   stopPlatformSparkplugHost();    // STATE death, disconnect, join
//
// What the edge nodes send goes through CSpbSessionBook (SpbSession.h);
// its verdicts become changes of the real-time database, one update batch
// per message: metric values with status 0 (or the questionable bit while
// the node is questionable), the questionable bit on every point of a node
// after a gap, data before a birth or an unknown alias, and the invalid bit
// on every point of a node or device when it dies. Metric values convert
// without loss (SpbValue.h); one that does not fit its point is refused
// with a WARN at most every 10 s that counts the refusals since the last.
// Foreign topics, malformed payloads and unknown types are refused and
// counted likewise; nothing an edge node sends stops the host. When the
// broker connection is lost, the points of every live node turn
// questionable; once it is back, those nodes are asked for a rebirth.
//
// Deaths, births and rebirth requests raise and clear communication alarms
// and add events (SpbAlarms.h). Values of analog points with limits in the
// point database raise and release limit alarms (SpbLimitAlarms.h).
//
// "status" of the control socket reports member "sparkplug": connected,
// connects, nodes and devices online, messages, metric changes written,
// refused payloads and values, rebirths requested, limit alarms and returns.
#ifndef QORVANE_PLATFORM_SPARKPLUG_SPBHOST_H
#define QORVANE_PLATFORM_SPARKPLUG_SPBHOST_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/local/RealTimeDb.h"
#include "platform/sparkplug/SpbAlarms.h"
#include "platform/sparkplug/SpbConfig.h"
#include "platform/sparkplug/SpbLimitAlarms.h"
#include "platform/sparkplug/SpbMqttClient.h"
#include "platform/sparkplug/SpbPointMap.h"
#include "platform/sparkplug/SpbSession.h"

namespace vyx_platform {
namespace sparkplug {

// Platform status bits the host sets (the relay translates them into the
// web's `worth`): communication lost, value questionable.
constexpr uint32_t kSpbStatusInvalid = 1u << 1;
constexpr uint32_t kSpbStatusQuestionable = 1u << 2;

// Counters of a host since it was created.
struct spbHostStats {
    bool connected = false;
    unsigned long long connects = 0;
    unsigned long long nodesOnline = 0;
    unsigned long long devicesOnline = 0;
    unsigned long long messages = 0;         // Sparkplug messages taken
    unsigned long long metricChanges = 0;    // point changes written
    unsigned long long refusedPayloads = 0;  // foreign topics, malformed payloads, protocol breaks
    unsigned long long refusedValues = 0;    // metric values that fit no point, unknown types
    unsigned long long unmapped = 0;         // metric values without a point
    unsigned long long rebirths = 0;         // rebirth requests sent
    unsigned long long limitAlarms = 0;      // limit alarms raised (or moved to another level)
    unsigned long long limitReturns = 0;     // values back inside their limits
};

class CSpbHost : public ISpbMqttHandler {
  public:
    explicit CSpbHost(const spbConfig& config);
    ~CSpbHost() override;  // stop()
    CSpbHost(const CSpbHost&) = delete;
    CSpbHost& operator=(const CSpbHost&) = delete;

    // Loads the mapping (on the caller's thread) and starts the client; 0 or 1.
    int start();
    void stop();
    spbHostStats stats() const;

    void onMessage(const std::string& topic, const void* payload, size_t size) override;
    void onIdle(int64_t nowMs) override;
    void onConnected(int64_t nowMs, bool again) override;
    void onConnectionLost() override;

  private:
    using nodeKey = std::pair<std::string, std::string>;
    using pointSet = std::set<std::pair<int, const local::RealTimeDb::PointEntry*>>;

    // `sourceMs`: the payload's time stamp (nowMs when it has none).
    void apply(const spbTopic& topic, const spbVerdict& verdict, int64_t nowMs, int64_t sourceMs);
    void markPoints(local::RealTimeDb::CUpdateBatch& batch, const nodeKey& node,
                    const std::string* device, uint32_t bit);
    void requestRebirth(const std::string& group, const std::string& edgeNode);
    void refusePayload(const std::string& what);
    void refuseValue(const std::string& what);
    void reportPaced(int64_t nowMs, bool force);

    const spbConfig m_config;
    CSpbSessionBook m_book;    // client thread only
    CSpbPointMap m_map;        // loaded by start(), then client thread only
    CSpbAlarms m_alarms;       // client thread only
    CSpbLimitAlarms m_limits;  // loaded by start(), then client thread only
    // Values of this message for points with limits, checked once the
    // real-time database's batch is done (client thread only).
    struct limitCheck {
        CSpbLimitAlarms::point* point;
        double value;
        int64_t sourceMs;  // the value's time stamp from the edge node
    };
    std::vector<limitCheck> m_vecLimitChecks;
    // Points fed by each node, per device ("" = the node's own), client thread only.
    std::map<nodeKey, std::map<std::string, pointSet>> m_mapNodePoints;
    std::unique_ptr<CSpbMqttClient> m_ptrClient;

    std::atomic<unsigned long long> m_ullMessages{0};
    std::atomic<unsigned long long> m_ullChanges{0};
    std::atomic<unsigned long long> m_ullRefusedPayloads{0};
    std::atomic<unsigned long long> m_ullRefusedValues{0};
    std::atomic<unsigned long long> m_ullUnmapped{0};
    std::atomic<unsigned long long> m_ullRebirths{0};
    std::atomic<unsigned long long> m_ullNodesOnline{0};
    std::atomic<unsigned long long> m_ullDevicesOnline{0};
    // Paced reports, client thread only: refusals since the last WARN.
    int64_t m_llLastReportMs = 0;
    unsigned long long m_ullPayloadsSince = 0;
    unsigned long long m_ullValuesSince = 0;
    std::string m_strPayloadExample;
    std::string m_strValueExample;
};

// The process's host, as platform.xml configures it: started by
// CDpcdaForApp::initGlobalThread (harmless twice; nothing when the section
// is absent or invalid, which is logged) and stopped by releaseGlobalThread.
void startPlatformSparkplugHost();
void stopPlatformSparkplugHost();
// The counters of the process's host: 0 with `out` filled while it runs,
// 1 when there is none. Thread-safe (the status reply reads them so; a
// metrics exposition would too).
int platformSparkplugStats(spbHostStats& out);

}  // namespace sparkplug
}  // namespace vyx_platform

#endif  // QORVANE_PLATFORM_SPARKPLUG_SPBHOST_H
