// The plant simulator of the local platform: a live-looking node for demos
// and tests. Off unless platform.xml section "simulator" has "enabled" true.
//
// At the configured rates it
//   - changes random points of the real-time database (RealTimeDb::setPoint):
//     analog values walk randomly within a band around their initial value,
//     accumulators count up, digital points toggle 0/1, mix points switch
//     between their states 0..3; now and then a status bit (3 or 8) is set
//     on a point and cleared again a few seconds later;
//   - raises alarms (CLocalAlarmService) whose texts come from the point
//     descriptions, confirms some of them, and deletes or releases others,
//     so that at most maxLiveAlarms of its own alarms are live at once;
//   - adds events (CLocalEventService).
//
// Rates are spread evenly over ticks of a steady clock (tickMs apart; a late
// tick is not made up for). With a seed the sequence of changes depends only
// on the seed and on the state of the point database and of its own alarms,
// so two simulators with the same seed, started from the same state and
// stepped the same number of ticks, make the same changes (time stamps
// aside).
//
//   simulatorConfig cfg = simulatorConfigFromPlatform();
//   CSimulator sim(cfg);          // reads the points and their descriptions
//   sim.start();                  // its own thread; stop() or ~CSimulator joins it
//
// Tests may instead step a simulator that is not started: sim.tick().
//
// Each point change costs the same whatever the number of points or of
// pending status clears: one read-modify-write of the real-time database
// (in batches of kBatchChanges changes per hold of its lock), a per-point
// flag for "a clear is pending" and a wheel of clears indexed by due tick.
//
// Locking: one mutex guards all simulation state. The thread holds it for
// one slice of a tick at a time (the clears, alarms and events, then point
// changes in slices of kSliceChanges), so stats() and stop() wait at most
// one slice, also at millions of changes per second; the thread waits for
// its next tick on a condition variable. Lock order: the simulator's lock
// before the locks of the real-time database and of the alarm and event
// services (they never call back into the simulator).
#ifndef QORVANE_PLATFORM_LOCAL_SIMULATOR_H
#define QORVANE_PLATFORM_LOCAL_SIMULATOR_H

#include "platform/local/StandInOnly.h"

#include <condition_variable>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/ThreadAnnotations.h"
#include "platform/idl/AlarmEvent.pb.h"
#include "platform/local/RealTimeDb.h"

namespace vyx_platform {
namespace local {

struct simulatorConfig {
    bool enabled = false;      // simulator/enabled
    int pointsPerSecond = 50;  // simulator/points_per_second (0 = no point changes)
    int alarmsPerMinute = 20;  // simulator/alarms_per_minute (0 = no alarm activity)
    int eventsPerMinute = 30;  // simulator/events_per_minute (0 = no events)
    bool hasSeed = false;      // simulator/seed given
    uint64_t seed = 0;         // the seed when hasSeed
    int tickMs = 100;          // simulator/tick_ms: time between ticks (1 to 1000)
    // simulator/leave_prefix: points whose tag starts with it are left to
    // hand control (the control socket's point.set); empty: none.
    std::string leavePrefix;
    size_t maxLiveAlarms = 50;  // bound of the simulator's own live alarms (at least 1)
    int domainId = 1;           // node/domain_id, copied into alarms and events
    int appId = 1;              // node/app_id
};

// Reads section "simulator" (and the node identity) of platform.xml. Bad
// values (negative or too large rates, a negative seed) are logged and
// replaced by their defaults (rates are capped at their maximum).
simulatorConfig simulatorConfigFromPlatform();

// Counts of what a simulator did since it was created.
struct simulatorStats {
    unsigned long long ticks = 0;
    unsigned long long pointChanges = 0;  // setPoint calls that succeeded
    unsigned long long statusSets = 0;    // status bits set
    unsigned long long statusClears = 0;  // status bits cleared again
    unsigned long long alarmsRaised = 0;
    unsigned long long alarmsConfirmed = 0;
    unsigned long long alarmsDeleted = 0;
    unsigned long long alarmsReleased = 0;
    unsigned long long eventsAdded = 0;
    size_t liveAlarms = 0;  // the simulator's own alarms still live
};

class CSimulator {
  public:
    // Takes the points from the real-time database and their descriptions
    // from the point database (a missing database leaves the descriptions
    // empty: texts then name the tag). Does not start the thread.
    explicit CSimulator(const simulatorConfig& config);
    ~CSimulator();  // stops the thread
    CSimulator(const CSimulator&) = delete;
    CSimulator& operator=(const CSimulator&) = delete;

    // Starts the thread; harmless when running.
    void start();
    // Stops and joins the thread; harmless twice. Never from the thread itself.
    void stop();
    bool running() const;

    // Runs one tick on the caller's thread (only while not started).
    void tick();
    simulatorStats stats() const;
    const simulatorConfig& config() const { return m_config; }

  private:
    // What a change reads comes first and fills one cache line: the
    // changes go to random points, and each line is a fetch from memory.
    struct alignas(64) point {
        int code;                             // point table code
        const RealTimeDb::PointEntry* entry;  // the point in the real-time database
        double nominal;                       // value at creation: centre of the walk
        double low, high;                     // band of the walk (analog), states (mix)
        std::string tag;                      // platform tag A.B.C
        std::string description;              // from the point database, may be empty
    };
    struct statusClear {
        size_t point;      // index into m_vecPoint
        uint32_t bit;      // mask of the bit to clear
        uint64_t dueTick;  // tick at which it is cleared
    };
    struct liveAlarm {
        std::string uuid;
        bool confirmed;
    };

    void run() EXCLUDES(m_mutex);
    // tickLocked runs one whole tick; with `yieldBetweenSlices` (the
    // thread's own ticks) it lets the lock go between slices.
    void tickLocked(bool yieldBetweenSlices) REQUIRES(m_mutex);
    void changePoint(RealTimeDb::CUpdateBatch& batch, size_t index) REQUIRES(m_mutex);
    void clearDueStatus() REQUIRES(m_mutex);
    void alarmStep() REQUIRES(m_mutex);
    void raiseAlarm() REQUIRES(m_mutex);
    void confirmAlarm() REQUIRES(m_mutex);
    void removeAlarm() REQUIRES(m_mutex);
    vyx_idlfile::SEvtInfoToEvtClt makeEvent() REQUIRES(m_mutex);
    uint64_t random() REQUIRES(m_mutex);
    size_t randomIndex(size_t n) REQUIRES(m_mutex);
    double randomUnit() REQUIRES(m_mutex);  // in [0, 1)
    bool chance(double p) REQUIRES(m_mutex);
    std::string newUuid() REQUIRES(m_mutex);
    std::string label(const point& p) const;  // description, or the tag

    simulatorConfig m_config;  // fixed after construction (an unseeded run gets its seed there)
    std::vector<point> m_vecPoint;  // sorted by table code and tag; fixed after construction

    mutable vyx_service::CMutex m_mutex;  // guards every member below
    std::condition_variable_any m_cv;
    bool m_bStop GUARDED_BY(m_mutex) = false;
    std::thread m_thread GUARDED_BY(m_mutex);
    // xoshiro256**: a fraction of the Mersenne twister's cost per number,
    // which the simulator draws several of per change, on the cores the
    // service under test shares. Seeded through splitmix64.
    uint64_t m_arrRng[4] GUARDED_BY(m_mutex) = {};
    uint64_t m_ullTick GUARDED_BY(m_mutex) = 0;
    // Status bits to clear: slot dueTick % size, each slot in order of setting.
    std::vector<std::vector<statusClear>> m_vecClearWheel GUARDED_BY(m_mutex);
    // Per point: a clear is pending.
    std::vector<uint8_t> m_vecClearPending GUARDED_BY(m_mutex);
    std::vector<liveAlarm> m_vecLive GUARDED_BY(m_mutex);  // own live alarms, oldest first
    simulatorStats m_stats GUARDED_BY(m_mutex);
};

// The process's simulator, as platform.xml configures it: started by
// CDpcdaForApp::initGlobalThread (when enabled; harmless twice) and stopped
// by releaseGlobalThread.
void startPlatformSimulator();
void stopPlatformSimulator();
bool platformSimulatorRunning();

}  // namespace local
}  // namespace vyx_platform

#endif  // QORVANE_PLATFORM_LOCAL_SIMULATOR_H
