/*
 * Finds the real-time database point that a metric feeds, first in the explicit mapping table and
 * then, if enabled, by the metric's name. load() fills the table through add(), which looks each
 * point up once and stores a pointer to its entry, so those entries must stay in place while the
 * map is used. By-name results go into a second map, misses included.
 */
#include "platform/sparkplug/SpbPointMap.h"

#include <QSqlQuery>
#include <QVariant>

#include "platform/PlatformLog.h"
#include "platform/local/PointDatabase.h"
#include "platform/sparkplug/SpbPlatformCalls.h"
#include "platform/sparkplug/SpbValue.h"

namespace vyx_platform {
namespace sparkplug {

// An empty device keeps its slash: metric Temp of node edge1 in group plant becomes
// plant/edge1//Temp, apart from the same metric of a device.
std::string CSpbPointMap::key(const std::string& group, const std::string& edgeNode,
                              const std::string& device, const std::string& metric) {
    // Ids hold no '/', so the metric (which may) can come last unescaped.
    return group + '/' + edgeNode + '/' + device + '/' + metric;
}

// A second mapping for the same metric replaces the first; a point that is not found leaves the
// table unchanged.
bool CSpbPointMap::add(const std::string& group, const std::string& edgeNode,
                       const std::string& device, const std::string& metric, int code,
                       const std::string& tag) {
    const local::RealTimeDb::PointEntry* entry = local::RealTimeDb::instance().findPoint(code, tag);
    if (entry == nullptr) return false;
    m_mapTable[key(group, edgeNode, device, metric)] = spbPointRef{code, entry};
    return true;
}

size_t CSpbPointMap::load(bool mapByName) {
    m_bMapByName = mapByName;
    size_t skipped = 0;
    std::string firstSkipped;
    std::string error;
    const int rc = spbQueryPointDatabase(
        "qv_spb_map",
        QStringLiteral("SELECT GROUP_ID, EDGE_NODE, DEVICE, METRIC, TABLE_NAME, TAG_NAME FROM "
                       "sparkplug_map"),
        [&](const QSqlQuery& query) {
            const std::string group = query.value(0).toString().toStdString();
            const std::string edge = query.value(1).toString().toStdString();
            const std::string device = query.value(2).toString().toStdString();
            const std::string metric = query.value(3).toString().toStdString();
            const std::string table = query.value(4).toString().toStdString();
            const std::string tag = query.value(5).toString().toStdString();
            const int code = local::pointTableCode(table);
            // add() comes last so that it runs just for rows that passed the other checks. An
            // empty device is allowed, since it marks a node metric.
            if (code < 0 || group.empty() || edge.empty() || metric.empty() ||
                !add(group, edge, device, metric, code, tag)) {
                if (skipped++ == 0)
                    firstSkipped = key(group, edge, device, metric) + " -> " + table + " " + tag;
            }
        },
        error);
    // m_bMapByName is already set at this point, so the by-name rule works even when the table
    // could not be read.
    if (rc == 1) {
        LOG_WARN("Sparkplug映射表无法读取，点库打开失败: %s", error.c_str());
        return 0;
    }
    if (rc == 2)
        LOG_INFO("点库中没有Sparkplug映射表sparkplug_map(%s)，只按规则映射", error.c_str());
    if (skipped > 0) {
        LOG_WARN("Sparkplug映射表中%d行无效(未知的表或点，或缺少标识)，已跳过，例如 %s",
                 static_cast<int>(skipped), firstSkipped.c_str());
    }
    LOG_INFO("Sparkplug映射表: %d个指标映射到点, 按名称映射%s", static_cast<int>(m_mapTable.size()),
             mapByName ? "开启" : "关闭");
    return m_mapTable.size();
}

const spbPointRef* CSpbPointMap::resolve(const std::string& group, const std::string& edgeNode,
                                         const std::string& device, const std::string& metric,
                                         uint32_t datatype) {
    if (!m_mapTable.empty()) {
        // A listed metric goes to its mapped point whatever its data type; the type matters for
        // the by-name rule below.
        auto it = m_mapTable.find(key(group, edgeNode, device, metric));
        if (it != m_mapTable.end()) return &it->second;
    }
    if (!m_bMapByName) return nullptr;
    const int code = spbDefaultTable(datatype);
    if (code < 0) return nullptr;
    // The table code is part of the key because the same name may be looked up in different
    // tables, depending on the data type.
    const std::string cacheKey = std::to_string(code) + '|' + metric;
    auto cached = m_mapByName.find(cacheKey);
    // A cached null entry is a remembered miss.
    if (cached != m_mapByName.end()) return cached->second.entry ? &cached->second : nullptr;
    const local::RealTimeDb::PointEntry* entry =
        local::RealTimeDb::instance().findPoint(code, metric);
    // Unknown names are remembered too, up to a bound, so that a stream of
    // them costs one lookup each.
    if (entry == nullptr && m_mapByName.size() >= 100000) return nullptr;
    // Known points are stored even beyond the bound, as the caller gets a pointer to the stored
    // element. Rehashing an unordered_map does not move its elements, so pointers returned earlier
    // stay valid.
    auto inserted = m_mapByName.emplace(cacheKey, spbPointRef{code, entry});
    return entry ? &inserted.first->second : nullptr;
}

}  // namespace sparkplug
}  // namespace vyx_platform
