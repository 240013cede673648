// What the Sparkplug host's parts share of the stand-in: reading a table of
// the point database, and the fields every alarm the host raises carries.
//
//   std::string error;
//   const int rc = spbQueryPointDatabase("qv_spb_map", sql,
//                                        [&](const QSqlQuery& row) { ... }, error);
//   // 0 ran; 1 the database did not open; 2 the query failed (`error` says why)
#ifndef QORVANE_PLATFORM_SPARKPLUG_SPBPLATFORMCALLS_H
#define QORVANE_PLATFORM_SPARKPLUG_SPBPLATFORMCALLS_H

#include "platform/local/StandInOnly.h"

#include <QSqlQuery>
#include <QString>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/idl/AlarmEvent.pb.h"

namespace vyx_platform {
namespace sparkplug {

// Runs `sql` on a connection of its own (named after `connPrefix`) to the
// point database and calls `row` for every result row; the connection is
// closed before it returns. 0 when the query ran, 1 when the database could
// not be opened, 2 when the query failed; `error` holds the reason of 1 and 2.
int spbQueryPointDatabase(const char* connPrefix, const QString& sql,
                          const std::function<void(const QSqlQuery&)>& row, std::string& error);

// An active, unacknowledged alarm of the host: identity, text, type,
// status, priority, node and time; location 0 and every flag 0.
vyx_idlfile::SAlmInfoToAlmClt spbHostAlarm(const std::string& id, const std::string& content,
                                           int type, int status, int priority, int domainId,
                                           int appId, int64_t nowMs);

}  // namespace sparkplug
}  // namespace vyx_platform

#endif  // QORVANE_PLATFORM_SPARKPLUG_SPBPLATFORMCALLS_H
