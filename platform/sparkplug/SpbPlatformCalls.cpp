/*
 * Reads the point database through a short-lived connection per call and fills in the fields
 * common to the host's alarms. A query opens its connection, hands the rows to the callback one by
 * one on the calling thread, and closes the connection before returning.
 */
#include "platform/sparkplug/SpbPlatformCalls.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <atomic>

#include "platform/local/PointDatabase.h"

namespace vyx_platform {
namespace sparkplug {

int spbQueryPointDatabase(const char* connPrefix, const QString& sql,
                          const std::function<void(const QSqlQuery&)>& row, std::string& error) {
    // Qt keeps connections in one process-wide table by name. The atomic counter gives overlapping
    // calls different names, so one cannot replace or close another's connection.
    static std::atomic<unsigned> seq{0};
    const QString connName =
        QStringLiteral("%1_%2").arg(QString::fromLatin1(connPrefix)).arg(++seq);
    QString openError;
    if (!local::openPointDatabase(connName, openError)) {
        error = openError.toStdString();
        return 1;
    }
    int rc = 0;
    {
        // The inner block ends the query's life before the connection is closed. Passing false
        // keeps database() from trying to open the connection itself.
        QSqlQuery query(QSqlDatabase::database(connName, false));
        query.setForwardOnly(true);
        if (!query.exec(sql)) {
            error = query.lastError().text().toStdString();
            rc = 2;
        } else {
            while (query.next())
                row(query);
        }
    }
    local::closePointDatabase(connName);  // after the query is gone
    return rc;
}

vyx_idlfile::SAlmInfoToAlmClt spbHostAlarm(const std::string& id, const std::string& content,
                                           int type, int status, int priority, int domainId,
                                           int appId, int64_t nowMs) {
    vyx_idlfile::SAlmInfoToAlmClt a;
    a.set_uuid_base64(id);
    a.set_content(content);
    a.set_alm_type(type);
    a.set_alm_status(status);
    a.set_domain_id(domainId);
    a.set_location_id(0);
    a.set_app_id(appId);
    a.set_priority(priority);
    a.set_if_water_alm(0);
    a.set_if_never_alm_on_rtn(0);
    a.set_del_act_on_ack(0);
    a.set_if_ack_on_rtn(0);
    a.set_time_stamp(nowMs);
    a.set_logic_state(vyx_idlfile::ALS_ACTIVE_UNACKED);
    return a;
}

}  // namespace sparkplug
}  // namespace vyx_platform
