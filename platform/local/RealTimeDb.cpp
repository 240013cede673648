/*
 * Holds the points in one hash map per table, filled once by the constructor and afterwards
 * changed only in place. Both ways of writing check the value against the table's type first:
 * setPoint then calls the listener at once, while a batch collects its changes through commit and
 * hands them over when it is destroyed. One mutex guards the states, the watcher counts and the
 * listener, and the functions passed in run with it held, so a slow one delays every other user.
 */
#include "platform/local/RealTimeDb.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>

#include "platform/PlatformLog.h"

namespace vyx_platform {
namespace local {
namespace {

// "" when the table's type can hold the value, else the reason.
std::string checkValue(int code, double value) {
    // Tested first because NaN compares false with everything and would pass the analog range test
    // below.
    if (!std::isfinite(value)) return "value must be a finite number";
    if (code == POINT_ANALOG && std::fabs(value) > FLT_MAX) {
        return "value out of range for table analog";
    }
    if (code == POINT_DIGITAL || code == POINT_MIX) {
        // For example 2147483647 passes, while 2147483648 and 1.5 are refused.
        if (value != std::trunc(value) || value < INT_MIN || value > INT_MAX) {
            return std::string("value must be a 32-bit integer for table ") + pointTableName(code);
        }
    }
    return std::string();
}

}  // namespace

RealTimeDb& RealTimeDb::instance() {
    // Never destroyed: platform threads may still use it while the process exits.
    static RealTimeDb* db = new RealTimeDb();
    return *db;
}

RealTimeDb::RealTimeDb() {
    load();
}

void RealTimeDb::load() {
    // Uncontended (the constructor runs it), taken for the guarded maps.
    vyx_service::CMutexLock lock(m_mutex);
    static std::atomic<unsigned> seq{0};
    // Qt connection names are global to the process, so a counter keeps each one distinct.
    const QString connName = QStringLiteral("qv_rtdb_load_%1").arg(++seq);
    QString error;
    if (!openPointDatabase(connName, error)) {
        LOG_ERROR("实时库加载失败，无法打开点库 %s: %s", pointDatabasePath().c_str(),
                  error.toStdString().c_str());
        return;
    }
    size_t total = 0;
    {
        // This scope destroys the handle and the queries before the connection is closed; Qt does
        // not allow a connection to be removed while such objects still refer to it.
        QSqlDatabase db = QSqlDatabase::database(connName, false);
        for (int code = 0; code < POINT_TABLE_COUNT; ++code) {
            const QString table = QString::fromLatin1(pointTableName(code));
            QSqlQuery query(db);
            query.setForwardOnly(true);
            bool hasInit = query.exec(QStringLiteral("SELECT TAG_NAME, INIT_VALUE FROM ") + table);
            // When the first query fails, the table is read again without INIT_VALUE, and its
            // points then start at 0.
            if (!hasInit && !query.exec(QStringLiteral("SELECT TAG_NAME FROM ") + table)) {
                LOG_WARN("实时库加载表%s失败: %s", pointTableName(code),
                         query.lastError().text().toStdString().c_str());
                continue;
            }
            auto& points = m_mapPoints[code];
            while (query.next()) {
                const std::string tag = query.value(0).toString().toStdString();
                if (tag.empty()) continue;
                PointState state;
                if (hasInit && !query.value(1).isNull()) {
                    const double init = query.value(1).toDouble();
                    const std::string bad = checkValue(code, init);
                    if (bad.empty()) {
                        state.value = init;
                    } else {
                        LOG_WARN("点%s.%s的初始值无效(%s)，按0处理", pointTableName(code),
                                 tag.c_str(), bad.c_str());
                    }
                }
                if (!points.emplace(tag, PointSlot{state, 0}).second) {
                    LOG_WARN("表%s中标签%s重复，保留第一条", pointTableName(code), tag.c_str());
                }
            }
            total += points.size();
        }
    }
    closePointDatabase(connName);
    LOG_INFO("实时库加载完成：%s 共%d个点", pointDatabasePath().c_str(), static_cast<int>(total));
}

std::string RealTimeDb::setPoint(const std::string& table, const std::string& tag, double value,
                                 uint32_t status) {
    const int code = pointTableCode(table);
    if (code < 0) return "unknown table: " + table;
    std::string bad = checkValue(code, value);
    if (!bad.empty()) return bad;
    vyx_service::CMutexLock lock(m_mutex);
    auto it = m_mapPoints[code].find(tag);
    if (it == m_mapPoints[code].end()) return "unknown tag: " + table + " " + tag;
    PointSlot& slot = it->second;
    slot.state.value = value;
    slot.state.status = status;
    // A write is reported even when the value is the same as before. The tag passed on is the
    // map's own key, not the caller's argument, so it outlives this call.
    if (m_fnListener && slot.watchers > 0) {
        const PointChange change{code, &it->first, slot.state};
        m_fnListener(&change, 1);
    }
    return std::string();
}

const RealTimeDb::PointEntry* RealTimeDb::findPoint(int code, const std::string& tag) const {
    if (code < 0 || code >= POINT_TABLE_COUNT) return nullptr;
    auto it = m_mapPoints[code].find(tag);
    // An unordered_map never moves its elements, not even on a rehash, so this address can be
    // kept.
    return it == m_mapPoints[code].end() ? nullptr : &*it;
}

RealTimeDb::CUpdateBatch::CUpdateBatch(RealTimeDb& db) NO_THREAD_SAFETY_ANALYSIS : m_db(db) {
    m_db.m_mutex.lock();
}

RealTimeDb::CUpdateBatch::~CUpdateBatch() NO_THREAD_SAFETY_ANALYSIS {
    std::vector<PointChange>& changes = m_db.m_vecBatchChanges;
    if (!changes.empty() && m_db.m_fnListener) m_db.m_fnListener(changes.data(), changes.size());
    // Cleared even when no listener is set, or the next batch would report these changes as its
    // own.
    changes.clear();
    m_db.m_mutex.unlock();
}

std::string RealTimeDb::commit(int code, PointEntry* point, const PointState& next) {
    std::string bad = checkValue(code, next.value);
    // Returning before the store leaves the point's old state untouched when a value is refused.
    if (!bad.empty()) return bad;
    PointSlot& slot = point->second;
    slot.state = next;
    // The state is copied, so two updates of one point in a batch give two reports, each with its
    // own value.
    if (slot.watchers > 0) m_vecBatchChanges.push_back(PointChange{code, &point->first, next});
    return std::string();
}

bool RealTimeDb::getPoint(const std::string& table, const std::string& tag, PointState& out) const {
    const int code = pointTableCode(table);
    if (code < 0) return false;
    vyx_service::CMutexLock lock(m_mutex);
    auto it = m_mapPoints[code].find(tag);
    if (it == m_mapPoints[code].end()) return false;
    out = it->second.state;
    return true;
}

std::vector<std::string> RealTimeDb::tagsOf(int code) const {
    std::vector<std::string> tags;
    if (code < 0 || code >= POINT_TABLE_COUNT) return tags;
    vyx_service::CMutexLock lock(m_mutex);
    tags.reserve(m_mapPoints[code].size());
    for (const auto& entry : m_mapPoints[code])
        tags.push_back(entry.first);
    return tags;
}

size_t RealTimeDb::pointCount() const {
    vyx_service::CMutexLock lock(m_mutex);
    size_t n = 0;
    for (const auto& points : m_mapPoints)
        n += points.size();
    return n;
}

void RealTimeDb::setChangeListener(ChangeListener listener) {
    vyx_service::CMutexLock lock(m_mutex);
    m_fnListener = std::move(listener);
}

void RealTimeDb::withPoint(int code, const std::string& tag,
                           const std::function<void(const PointState*)>& fn) const {
    vyx_service::CMutexLock lock(m_mutex);
    const PointState* state = nullptr;
    if (code >= 0 && code < POINT_TABLE_COUNT) {
        auto it = m_mapPoints[code].find(tag);
        if (it != m_mapPoints[code].end()) state = &it->second.state;
    }
    // The pointer is meant for use inside fn only: once the lock is released, another thread may
    // be writing the state.
    fn(state);
}

void RealTimeDb::watchPoint(const PointEntry* point,
                            const std::function<bool(const PointState&)>& fn) {
    if (point == nullptr) return;
    vyx_service::CMutexLock lock(m_mutex);
    // Callers hold const entries so that they cannot change a state without the lock. The map
    // itself is not const, so casting here is well defined.
    PointSlot& slot = const_cast<PointEntry*>(point)->second;
    if (fn(slot.state)) ++slot.watchers;
}

void RealTimeDb::unwatchPoints(const std::vector<const PointEntry*>& points) {
    vyx_service::CMutexLock lock(m_mutex);
    // Entries must not be null here, and a point listed twice loses two watchers.
    for (const PointEntry* point : points) {
        PointSlot& slot = const_cast<PointEntry*>(point)->second;
        // The count is unsigned: going below 0 would wrap to 4294967295 and leave the point
        // watched.
        if (slot.watchers > 0) --slot.watchers;
    }
}

bool RealTimeDb::isWatched(const PointEntry* point) const {
    if (point == nullptr) return false;
    vyx_service::CMutexLock lock(m_mutex);
    return point->second.watchers > 0;
}

size_t RealTimeDb::watchedCount() const {
    vyx_service::CMutexLock lock(m_mutex);
    size_t n = 0;
    for (const auto& points : m_mapPoints) {
        for (const auto& entry : points)
            n += entry.second.watchers > 0 ? 1 : 0;
    }
    return n;
}

}  // namespace local
}  // namespace vyx_platform
