// CDpcdaForApp on the local real-time database and message bus.
//
// Lock order: RealTimeDb's lock, then the service lock (changes arrive from
// RealTimeDb with its lock held; subscribe() reads the initial image inside
// RealTimeDb::watchPoint; unsubscribeAll() releases the service lock before
// it takes the database's). The flusher holds the service lock only to take
// the collected changes, never while publishing.
#include "platform/local/DataChangeService.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/CDpcdaForApp.h"
#include "platform/MsgBus.h"
#include "platform/PlatformLog.h"
#include "platform/local/AlarmService.h"
#include "platform/local/EventService.h"
#include "platform/local/LocalPlatform.h"
#include "platform/local/PackageWriter.h"
#include "platform/local/RealTimeDb.h"
#include "platform/local/Simulator.h"
#include "platform/sparkplug/SpbHost.h"

namespace vyx_platform {
namespace local {
namespace {

constexpr int kDefaultFlushMs = 10;
// Most changes in one package: a flush window with more is published as
// several packages, in order, so no package (nor its copy on the bus, nor
// its parse at the receiver) grows with the load.
constexpr size_t kMaxPackageChanges = 4000;
// How many changes ahead a package's encoding fetches the tag.
constexpr ptrdiff_t kTagPrefetchAhead = 8;

// A change to publish; its tag is RealTimeDb's key, valid for the process's life.
using Change = RealTimeDb::PointChange;

using PointKey = std::pair<int, const RealTimeDb::PointEntry*>;  // (table code, RealTimeDb's entry)
struct PointKeyHash {
    size_t operator()(const PointKey& key) const {
        return std::hash<const void*>()(key.second) ^ static_cast<size_t>(key.first);
    }
};

class DataChangeService {
  public:
    static DataChangeService& instance() {
        // Never destroyed: the real-time database keeps calling onChanges.
        static DataChangeService* service = new DataChangeService();
        return *service;
    }

    // Subscribes one instance to a point; "" or the reason it was refused.
    std::string subscribe(uint64_t id, const std::string& table, const std::string& tag) {
        const int code = pointTableCode(table);
        if (code < 0) return "unknown table";
        // Points are known by the database's own entry: the change listener
        // gets the same key object, and the database counts the point's
        // watchers, so a change costs no look-up here.
        const RealTimeDb::PointEntry* entry = RealTimeDb::instance().findPoint(code, tag);
        if (entry == nullptr) return "unknown tag";
        {
            // The point's other column: the instance has the point already.
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_mapInstances.find(id);
            if (it != m_mapInstances.end() && it->second.count(PointKey(code, entry)) > 0)
                return "";
        }
        // Under the database lock: the initial image is the state the first
        // reported change follows.
        RealTimeDb::instance().watchPoint(entry, [&](const PointState& state) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_mapInstances[id].emplace(code, entry).second) return false;
            m_vecPending.push_back(Change{code, &entry->first, state});
            return true;
        });
        return "";
    }

    void unsubscribeAll(uint64_t id) {
        std::vector<const RealTimeDb::PointEntry*> points;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_mapInstances.find(id);
            if (it == m_mapInstances.end()) return;
            points.reserve(it->second.size());
            for (const PointKey& key : it->second)
                points.push_back(key.second);
            m_mapInstances.erase(it);
        }
        // After the service lock (the database lock comes first).
        RealTimeDb::instance().unwatchPoints(points);
    }

    size_t subscribedPoints() { return RealTimeDb::instance().watchedCount(); }

    bool isSubscribed(const std::string& table, const std::string& tag) {
        const int code = pointTableCode(table);
        return RealTimeDb::instance().isWatched(RealTimeDb::instance().findPoint(code, tag));
    }

    bool start() {
        std::lock_guard<std::mutex> life(m_lifeMutex);
        if (m_thread.joinable()) return true;
        int flushMs = platformInt("datachange", "flush_ms", kDefaultFlushMs);
        if (flushMs < 1) {
            LOG_WARN("数据变化刷新周期配置无效(%d)，使用默认值%d", flushMs, kDefaultFlushMs);
            flushMs = kDefaultFlushMs;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bStop = false;
        }
        m_thread = std::thread([this, flushMs] { run(flushMs); });
        LOG_INFO("数据变化服务已启动，刷新周期%dms", flushMs);
        return true;
    }

    void stop() {
        std::lock_guard<std::mutex> life(m_lifeMutex);
        if (!m_thread.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bStop = true;
        }
        m_cv.notify_all();
        m_thread.join();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecPending.clear();
        LOG_INFO("数据变化服务已停止");
    }

  private:
    DataChangeService() {
        RealTimeDb::instance().setChangeListener(
            [this](const Change* changes, size_t count) { onChanges(changes, count); });
    }

    // Called by RealTimeDb with its lock held, for watched points only.
    void onChanges(const Change* changes, size_t count) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecPending.insert(m_vecPending.end(), changes, changes + count);
    }

    void run(int flushMs) {
        std::vector<Change> batch;
        CPackageWriter writer;  // reused: cleared lists keep their memory
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_bStop) {
            m_cv.wait_for(lock, std::chrono::milliseconds(flushMs), [this] { return m_bStop; });
            if (m_bStop || m_vecPending.empty()) continue;
            batch.swap(m_vecPending);
            lock.unlock();
            for (size_t first = 0; first < batch.size(); first += kMaxPackageChanges) {
                const size_t end = std::min(batch.size(), first + kMaxPackageChanges);
                publish(batch.data() + first, batch.data() + end, writer);
            }
            batch.clear();
            lock.lock();
        }
    }

    // One package of the changes [first, end), in their order.
    static void publish(const Change* first, const Change* end, CPackageWriter& writer) {
        writer.clear();
        for (const Change* ch = first; ch != end; ++ch) {
            // The tags lie in the database's nodes, all over memory: fetch
            // the ones a few changes ahead while this one is encoded.
            if (end - ch > kTagPrefetchAhead) __builtin_prefetch((ch + kTagPrefetchAhead)->tag);
            writer.add(ch->code, *ch->tag, ch->state);
        }
        std::string payload;
        writer.finish(payload);
        // Given up to the bus: its one endpoint takes the bytes as they are.
        vyx_net::CMbCommunicator::sendMsg(DATA_CHANGE_CHANNEL, DATA_CHANGE_MSG_TYPE,
                                          std::move(payload));
    }

    std::mutex m_lifeMutex;  // serialises start() and stop()
    std::thread m_thread;    // the flusher; guarded by m_lifeMutex

    std::mutex m_mutex;  // guards everything below
    std::condition_variable m_cv;
    bool m_bStop = false;
    // Instance -> its points. Hashed: a request of 100 000 points
    // subscribes each twice (value and status).
    std::unordered_map<uint64_t, std::unordered_set<PointKey, PointKeyHash>> m_mapInstances;
    std::vector<Change> m_vecPending;  // collected, in order
};

std::atomic<uint64_t> g_ullNextInstance{1};

}  // namespace

size_t subscribedPointCount() {
    return DataChangeService::instance().subscribedPoints();
}

bool isPointSubscribed(const std::string& table, const std::string& tag) {
    return DataChangeService::instance().isSubscribed(table, tag);
}

}  // namespace local
}  // namespace vyx_platform

namespace vyx_service {

using vyx_platform::local::DataChangeService;

CDpcdaForApp::CDpcdaForApp() : m_ullInstance(vyx_platform::local::g_ullNextInstance.fetch_add(1)) {}

CDpcdaForApp::~CDpcdaForApp() {
    DataChangeService::instance().unsubscribeAll(m_ullInstance);
}

bool CDpcdaForApp::initGlobalThread(bool /*flag*/) {
    const size_t points = vyx_platform::local::RealTimeDb::instance().pointCount();
    if (points == 0) LOG_WARN("实时库中没有点，数据变化服务不会产生数据");
    vyx_platform::local::registerPointControlCommands();
    // The alarm and event services register their control commands when
    // created: create them now, so "alarm.add" and "event.add" work from the
    // start and not only once a client has attached.
    vyx_platform::local::CLocalAlarmService::instance();
    vyx_platform::local::CLocalEventService::instance();
    if (!DataChangeService::instance().start()) return false;
    // The simulator (when platform.xml enables it) changes points, so it
    // runs only while the flusher does: started after it, stopped before it.
    vyx_platform::local::startPlatformSimulator();
    // Likewise the Sparkplug B host (when platform.xml configures it).
    vyx_platform::sparkplug::startPlatformSparkplugHost();
    return true;
}

bool CDpcdaForApp::releaseGlobalThread() {
    vyx_platform::sparkplug::stopPlatformSparkplugHost();
    vyx_platform::local::stopPlatformSimulator();
    DataChangeService::instance().stop();
    return true;
}

void CDpcdaForApp::subscribe(const std::string& table, const std::string& tag,
                             const std::string& column) {
    if (column != "value" && column != "status") {
        LOG_WARN("订阅失败，未知的列：%s.%s.%s", table.c_str(), tag.c_str(), column.c_str());
        return;
    }
    const std::string refused = DataChangeService::instance().subscribe(m_ullInstance, table, tag);
    if (!refused.empty()) {
        LOG_WARN("订阅失败(%s)：%s.%s.%s", refused.c_str(), table.c_str(), tag.c_str(),
                 column.c_str());
    }
}

void CDpcdaForApp::unsubscribeAll() {
    DataChangeService::instance().unsubscribeAll(m_ullInstance);
}

}  // namespace vyx_service
