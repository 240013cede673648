// The point database of the local platform: its four point tables and how a
// connection to it is opened.
//
// platform.xml section "database": "driver" (Qt Sql driver name, default
// QSQLITE) and "path" (default points.db; a relative path is relative to the
// configuration directory). SQLite files are opened read-only, and a missing
// file is an error rather than a new empty database. Other drivers (QPSQL)
// take "path" as the database name and the optional keys "host", "port",
// "user" and "password".
//
//   QString error;
//   if (openPointDatabase("my-conn", error)) { QSqlQuery q(QSqlDatabase::database("my-conn")); ...
//   } closePointDatabase("my-conn");   // after every QSqlQuery on it is gone
//
// A connection may only be used by the thread that opened it (Qt's rule).
#ifndef QORVANE_PLATFORM_LOCAL_POINTDATABASE_H
#define QORVANE_PLATFORM_LOCAL_POINTDATABASE_H

#include "platform/local/StandInOnly.h"

#include <QString>
#include <string>

namespace vyx_platform {
namespace local {

// The point tables by code: 0 accuml (double values), 1 analog (float),
// 2 digital (int32), 3 mix (int32).
enum EPointTable : int { POINT_ACCUML = 0, POINT_ANALOG = 1, POINT_DIGITAL = 2, POINT_MIX = 3 };
constexpr int POINT_TABLE_COUNT = 4;

// Code of a point table name; -1 for any other text.
int pointTableCode(const std::string& table);
// Name of a point table code; "" for any other code.
const char* pointTableName(int code);

// Driver and resolved location of the point database, as configured.
std::string pointDatabaseDriver();
std::string pointDatabasePath();

// Registers a Qt connection named connName and opens it. False with the
// reason in `error` when the driver is missing, the file does not exist or
// the open fails; the connection is then already removed again.
bool openPointDatabase(const QString& connName, QString& error);
// Closes and removes the connection. Every QSqlQuery on it must be
// destroyed first. Harmless for an unknown name.
void closePointDatabase(const QString& connName);

}  // namespace local
}  // namespace vyx_platform

#endif  // QORVANE_PLATFORM_LOCAL_POINTDATABASE_H
