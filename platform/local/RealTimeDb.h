// The real-time database of the local platform: the current value and status
// of every point of the point database, kept in memory.
//
// Loaded once, on first use of instance(), from the point tables (column
// TAG_NAME, and INIT_VALUE when the table has it; the status starts at 0).
// Values are held as double and checked against the table's type: analog
// float, accuml double, digital and mix signed 32-bit integers.
//
//   auto& db = RealTimeDb::instance();
//   std::string err = db.setPoint("analog", "S01.AI.T101", 21.5, 0);  // "" = done
//
// Changes go to one listener (the data-change service), which is called while
// the database lock is held, so listeners see the changes of a point in the
// order they were made; an update batch's changes go to it together. The tag the listener gets is
// the database's own key: it stays valid, at the same address, for the life of the process. Lock
// order: the database lock is taken before any lock of the listener, never after. All members are
// thread-safe.
#ifndef QORVANE_PLATFORM_LOCAL_REALTIMEDB_H
#define QORVANE_PLATFORM_LOCAL_REALTIMEDB_H

#include "platform/local/StandInOnly.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/ThreadAnnotations.h"
#include "platform/local/PointDatabase.h"

namespace vyx_platform {
namespace local {

struct PointState {
    double value = 0.0;   // current value (integral for digital and mix)
    uint32_t status = 0;  // platform status word
};

class RealTimeDb {
  public:
    // The process-wide database, loaded on the first call.
    static RealTimeDb& instance();

    // Changes one point; "" on success, else the reason: unknown table,
    // unknown tag, or a value the table cannot hold.
    std::string setPoint(const std::string& table, const std::string& tag, double value,
                         uint32_t status);
    // What the database keeps of a point: its state, and how many
    // subscriptions watch it (only a watched point's changes are reported).
    struct PointSlot {
        PointState state;
        uint32_t watchers = 0;
    };
    // One point of the database: its tag (the key object the listener gets)
    // and its slot. Points are never added or removed after loading, so an
    // entry stays at its address for the life of the process.
    using PointEntry = std::pair<const std::string, PointSlot>;
    // The entry of a point; null when unknown. Needs no lock (only the
    // state changes after loading, and it is read through the members below).
    // (Unchecked by the lock analysis, which cannot tell the map's fixed
    // structure from its guarded states.)
    const PointEntry* findPoint(int code, const std::string& tag) const NO_THREAD_SAFETY_ANALYSIS;
    // One reported change: the point's table code, tag (the database's key)
    // and new state.
    struct PointChange {
        int code;
        const std::string* tag;
        PointState state;
    };
    // Read-modify-write of many points under one hold of the database lock
    // (the simulator's changes): the lock is held for the batch's life, and
    // its changes are reported to the listener together, in their order,
    // when it ends (still under the lock).
    //
    //   { RealTimeDb::CUpdateBatch batch(db);
    //     batch.update(code, entry, [](PointState& s) { s.value += 1; return true; }); }
    class SCOPED_CAPABILITY CUpdateBatch {
      public:
        explicit CUpdateBatch(RealTimeDb& db) ACQUIRE(db.m_mutex);
        ~CUpdateBatch() RELEASE();
        CUpdateBatch(const CUpdateBatch&) = delete;
        CUpdateBatch& operator=(const CUpdateBatch&) = delete;
        // Changes one point (an entry of findPoint): fn gets the current
        // state and changes it in place, returning false when it changed
        // nothing (no change is reported then); the result is checked
        // against the table's type (a value it cannot hold is refused and
        // the point keeps its state). "" on success, else the reason, as
        // for setPoint. (The batch holds the lock for its whole life, which
        // the analysis cannot follow into a member.)
        template <typename Fn>
        std::string update(int code, const PointEntry* point, Fn&& fn) NO_THREAD_SAFETY_ANALYSIS {
            if (code < 0 || code >= POINT_TABLE_COUNT || point == nullptr) return "unknown point";
            PointState next = point->second.state;
            if (!fn(next)) return std::string();
            return m_db.commit(code, const_cast<PointEntry*>(point), next);
        }

      private:
        RealTimeDb& m_db;
    };
    // Copies the current state; false for an unknown point.
    bool getPoint(const std::string& table, const std::string& tag, PointState& out) const;
    // Tags of one table (code as in PointDatabase.h), in no particular order.
    std::vector<std::string> tagsOf(int code) const;
    size_t pointCount() const;

    // Called with the changes of watched points, under the database lock:
    // one at a time, or an update batch's together. Replaces the previous
    // listener; empty removes it.
    using ChangeListener = std::function<void(const PointChange* changes, size_t count)>;
    void setChangeListener(ChangeListener listener);
    // Runs fn with the point's state (null when unknown) under the database
    // lock: no change of any point can happen while fn runs.
    void withPoint(int code, const std::string& tag,
                   const std::function<void(const PointState*)>& fn) const;
    // Runs fn with the point's state under the database lock and, when fn
    // returns true, counts one more watcher of the point: no change can
    // slip between what fn saw and the first reported change.
    void watchPoint(const PointEntry* point, const std::function<bool(const PointState&)>& fn);
    // One watcher less for each point (never below none).
    void unwatchPoints(const std::vector<const PointEntry*>& points);
    // Whether any subscription watches the point; how many points are watched.
    bool isWatched(const PointEntry* point) const;
    size_t watchedCount() const;

  private:
    RealTimeDb();
    void load();
    // Checks and stores a batch's new state of a point, and keeps the
    // change for the listener when the point is watched.
    std::string commit(int code, PointEntry* point, const PointState& next) REQUIRES(m_mutex);

    mutable vyx_service::CMutex m_mutex;
    std::unordered_map<std::string, PointSlot> m_mapPoints[POINT_TABLE_COUNT] GUARDED_BY(m_mutex);
    ChangeListener m_fnListener GUARDED_BY(m_mutex);
    std::vector<PointChange> m_vecBatchChanges GUARDED_BY(m_mutex);  // the open batch's
};

// Registers the control-socket command "point.set":
//   {"cmd":"point.set","table":"analog","tag":"S01.AI.T101","value":21.5,"status":0}
// ("status" optional: absent keeps the current status). Harmless twice.
void registerPointControlCommands();

}  // namespace local
}  // namespace vyx_platform

#endif  // QORVANE_PLATFORM_LOCAL_REALTIMEDB_H
