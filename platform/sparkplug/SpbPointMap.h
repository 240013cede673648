// Which point a Sparkplug metric feeds: the mapping table of the point
// database, and optionally the by-name rule for metrics it does not list.
//
// Table "sparkplug_map" (absent = no mapped metrics):
//   GROUP_ID TEXT, EDGE_NODE TEXT, DEVICE TEXT ('' or NULL for a node
//   metric), METRIC TEXT, TABLE_NAME TEXT (accuml, analog, digital, mix),
//   TAG_NAME TEXT (the point's tag A.B.C)
// By-name rule (sparkplug/map_by_name): an unlisted metric whose name is a
// point tag A.B.C feeds that point of the table its type belongs to
// (SpbValue.h: spbDefaultTable).
//
//   CSpbPointMap map;
//   map.load(true);                       // on the thread that may open the point database
//   const spbPointRef* p = map.resolve("plant", "edge1", "", "Temp", SPB_FLOAT);
//
// load() runs once before use; afterwards the object is read-only except
// for the by-name cache, and is used by one thread.
#ifndef QORVANE_PLATFORM_SPARKPLUG_SPBPOINTMAP_H
#define QORVANE_PLATFORM_SPARKPLUG_SPBPOINTMAP_H

#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/local/RealTimeDb.h"

namespace vyx_platform {
namespace sparkplug {

struct spbPointRef {
    int code = -1;                                         // point table code
    const local::RealTimeDb::PointEntry* entry = nullptr;  // the point in the real-time database
};

class CSpbPointMap {
  public:
    // Reads the mapping table from the point database. Rows that name an
    // unknown table or a tag the real-time database does not hold are
    // skipped and summarised in one WARN. Returns the number of mapped
    // metrics.
    size_t load(bool mapByName);
    // Adds one mapping (tests, and load()). false when the point is unknown.
    bool add(const std::string& group, const std::string& edgeNode, const std::string& device,
             const std::string& metric, int code, const std::string& tag);

    // The point a metric feeds; null when none. `datatype` picks the table
    // of the by-name rule.
    const spbPointRef* resolve(const std::string& group, const std::string& edgeNode,
                               const std::string& device, const std::string& metric,
                               uint32_t datatype);
    size_t mappedCount() const { return m_mapTable.size(); }

  private:
    static std::string key(const std::string& group, const std::string& edgeNode,
                           const std::string& device, const std::string& metric);

    bool m_bMapByName = false;
    std::unordered_map<std::string, spbPointRef> m_mapTable;   // from the mapping table
    std::unordered_map<std::string, spbPointRef> m_mapByName;  // by-name rule: "<code>|<tag>"
};

}  // namespace sparkplug
}  // namespace vyx_platform

#endif  // QORVANE_PLATFORM_SPARKPLUG_SPBPOINTMAP_H
