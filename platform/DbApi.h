// Relational database access (vyx_dbms) on Qt Sql.
//
// Default driver QSQLITE on the point database named in platform.xml
// (database/path, default points.db in the configuration directory);
// QPSQL when database/driver says so. Each CDbApi object owns one
// connection with a unique name and must be used by the thread that opened
// it (Qt's rule; a call from another thread fails with an error). Queries
// bind every value; table and column names are checked (the four point
// tables; plain identifiers) before they reach the SQL text. A QSqlQuery
// filled by select() must be destroyed before its CDbApi.
#ifndef QORVANE_PLATFORM_DBAPI_H
#define QORVANE_PLATFORM_DBAPI_H

#include <QList>
#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <thread>

namespace vyx_dbms {

enum EDbConnType { DB_CONN_DEFAULT = 0 };

// One condition "column <compare> value", joined to others by `logic`.
struct CDbCondition {
    QString colName;  // column compared
    QVariant value;   // value, always bound as a parameter
    int compare = 2;  // 2: equal (the only comparison the stand-in supports)
    int logic = 1;    // 1: AND
};

class CDbApi {
  public:
    explicit CDbApi(EDbConnType type);
    ~CDbApi();  // closes the connection and removes it from Qt's registry
    CDbApi(const CDbApi&) = delete;
    CDbApi& operator=(const CDbApi&) = delete;

    bool open();
    // SELECT columns FROM table WHERE cond; rows go to `query`. False (with
    // getLastErrorString) on an unknown table, a bad column name, a closed
    // connection or a failed query.
    bool select(const QString& table, const QList<QString>& columns, const CDbCondition& cond,
                QSqlQuery& query);
    QString getLastErrorString() const;

  private:
    bool onOwnerThread();  // sets the last error when called from another thread

    QString m_strConnName;      // unique Qt connection name of this object
    QString m_strLastError;     // reason of the last failure
    bool m_bOpen = false;       // the connection is registered and open
    std::thread::id m_idOwner;  // thread that opened the connection
};

}  // namespace vyx_dbms

#endif  // QORVANE_PLATFORM_DBAPI_H
