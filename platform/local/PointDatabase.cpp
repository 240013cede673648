/*
 * Maps point table names to codes and back, and opens and closes named Qt SQL connections to the
 * configured point database. Driver and path are read from the configuration on each call; nothing
 * is cached here. Opening checks the driver, then for SQLite the file, and only then registers the
 * connection, so the early failures leave nothing to clean up. A failed open goes through the same
 * close function that callers use.
 */
#include "platform/local/PointDatabase.h"

#include <sys/stat.h>

#include <QSqlDatabase>
#include <QSqlError>

#include "platform/CFileUtil.h"
#include "platform/local/LocalPlatform.h"

namespace vyx_platform {
namespace local {
namespace {

// Indexed by table code, so the order must match EPointTable.
const char* const kTableNames[POINT_TABLE_COUNT] = {"accuml", "analog", "digital", "mix"};

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int pointTableCode(const std::string& table) {
    for (int code = 0; code < POINT_TABLE_COUNT; ++code) {
        if (table == kTableNames[code]) return code;
    }
    return -1;
}

const char* pointTableName(int code) {
    return (code >= 0 && code < POINT_TABLE_COUNT) ? kTableNames[code] : "";
}

std::string pointDatabaseDriver() {
    return platformString("database", "driver", "QSQLITE");
}

// Only a relative SQLite path gets the configuration directory in front: "points.db" becomes
// configDir() + "/points.db", while "/data/points.db" stays as it is. For other drivers the text
// is a database name, not a file, and is returned unchanged.
std::string pointDatabasePath() {
    const std::string path = platformString("database", "path", "points.db");
    if (path.empty() || path[0] == '/' || pointDatabaseDriver() != "QSQLITE") return path;
    return CFileUtil::configDir() + "/" + path;
}

bool openPointDatabase(const QString& connName, QString& error) {
    const std::string driver = pointDatabaseDriver();
    const std::string path = pointDatabasePath();
    if (!QSqlDatabase::isDriverAvailable(QString::fromStdString(driver))) {
        error = QString::fromStdString("数据库驱动不可用: " + driver);
        return false;
    }
    if (driver == "QSQLITE" && !isRegularFile(path)) {
        // Qt would silently create an empty database file.
        error = QString::fromStdString("点库文件不存在: " + path);
        return false;
    }
    bool ok = false;
    {
        // The handle lives in its own block because Qt expects no QSqlDatabase copy to be left
        // when removeDatabase runs, which the failure path below leads to.
        QSqlDatabase db = QSqlDatabase::addDatabase(QString::fromStdString(driver), connName);
        db.setDatabaseName(QString::fromStdString(path));
        if (driver == "QSQLITE") {
            db.setConnectOptions("QSQLITE_OPEN_READONLY");
        } else {
            db.setHostName(QString::fromStdString(platformString("database", "host", "")));
            const int port = platformInt("database", "port", -1);
            // Without a positive port the driver uses its own default.
            if (port > 0) db.setPort(port);
            db.setUserName(QString::fromStdString(platformString("database", "user", "")));
            db.setPassword(QString::fromStdString(platformString("database", "password", "")));
        }
        ok = db.open();
        if (!ok) error = db.lastError().text();
    }
    if (!ok) closePointDatabase(connName);
    return ok;
}

void closePointDatabase(const QString& connName) {
    {
        // Passing false fetches the connection without opening it. The block ends the handle's
        // life before the connection is removed.
        QSqlDatabase db = QSqlDatabase::database(connName, false);
        if (db.isValid()) db.close();
    }
    if (QSqlDatabase::contains(connName)) QSqlDatabase::removeDatabase(connName);
}

}  // namespace local
}  // namespace vyx_platform
