// Relational database access (vyx_dbms) on Qt Sql.
//
// Default driver QSQLITE on the point database named in platform.xml
// (database/path, default points.db in the configuration directory);
// QPSQL when database/driver says so. Each CDbApi object owns one
// connection with a unique name and must be used by the thread that opened
// it (Qt's rule). Queries bind every value; table names are checked against
// the four point tables.
#ifndef QORVANE_PLATFORM_DBAPI_H
#define QORVANE_PLATFORM_DBAPI_H

#include <QList>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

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
    QString m_strConnName;  // unique Qt connection name of this object
    QString m_strLastError;
    bool m_bOpen = false;
};

}  // namespace vyx_dbms

#endif  // QORVANE_PLATFORM_DBAPI_H
