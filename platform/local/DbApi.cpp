// CDbApi on Qt Sql: one named connection per object, every value bound.
#include "platform/DbApi.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <atomic>

#include "platform/local/PointDatabase.h"

namespace vyx_dbms {
namespace {

// One counter for the process: the first object takes qv_dbapi_1, the next qv_dbapi_2. The atomic
// increment keeps names distinct when objects are created on several threads at once.
std::atomic<unsigned long long> g_ullConnSeq{0};

// Table and column names reach the SQL text unquoted (so that drivers that
// fold case find them), hence only the four tables and plain identifiers.
bool isIdentifier(const QString& name) {
    if (name.isEmpty() || name.size() > 64) return false;
    for (int i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        // A digit is refused in first place only: "col1" passes, "1col" does not. The ranges are
        // ASCII, so letters of other scripts fail too.
        if (!letter && !(digit && i > 0)) return false;
    }
    return true;
}

}  // namespace

CDbApi::CDbApi(EDbConnType /*type*/)
    : m_strConnName(QStringLiteral("qv_dbapi_%1").arg(++g_ullConnSeq)) {}

CDbApi::~CDbApi() {
    if (m_bOpen) vyx_platform::local::closePointDatabase(m_strConnName);
}

// Qt lets a connection be used only from the thread that created it. m_idOwner is set by open(),
// so callers check m_bOpen first.
bool CDbApi::onOwnerThread() {
    if (m_idOwner == std::this_thread::get_id()) return true;
    m_strLastError = QStringLiteral("数据库连接只能在打开它的线程中使用");
    return false;
}

bool CDbApi::open() {
    // Opening again on the owner thread succeeds and leaves the connection as it is; on another
    // thread it fails.
    if (m_bOpen) return onOwnerThread();
    QString error;
    if (!vyx_platform::local::openPointDatabase(m_strConnName, error)) {
        m_strLastError = error;
        return false;
    }
    m_bOpen = true;
    m_idOwner = std::this_thread::get_id();
    m_strLastError.clear();
    return true;
}

bool CDbApi::select(const QString& table, const QList<QString>& columns, const CDbCondition& cond,
                    QSqlQuery& query) {
    if (!m_bOpen) {
        m_strLastError = QStringLiteral("数据库连接未打开");
        return false;
    }
    if (!onOwnerThread()) return false;
    if (vyx_platform::local::pointTableCode(table.toStdString()) < 0) {
        m_strLastError = QStringLiteral("不支持的表名: ") + table;
        return false;
    }
    if (columns.isEmpty()) {
        m_strLastError = QStringLiteral("未指定查询列");
        return false;
    }
    QString sql = QStringLiteral("SELECT ");
    for (int i = 0; i < columns.size(); ++i) {
        if (!isIdentifier(columns.at(i))) {
            m_strLastError = QStringLiteral("非法的列名: ") + columns.at(i);
            return false;
        }
        if (i > 0) sql += QStringLiteral(", ");
        sql += columns.at(i);
    }
    sql += QStringLiteral(" FROM ") + table;
    const bool hasCondition = !cond.colName.isEmpty();
    if (hasCondition) {
        if (!isIdentifier(cond.colName)) {
            m_strLastError = QStringLiteral("非法的条件列名: ") + cond.colName;
            return false;
        }
        // Code 2 is the only comparison accepted, and it becomes "=" in the SQL text.
        if (cond.compare != 2) {
            m_strLastError = QStringLiteral("不支持的比较方式: %1").arg(cond.compare);
            return false;
        }
        sql += QStringLiteral(" WHERE ") + cond.colName + QStringLiteral(" = ?");
    }

    // The false keeps database() from opening a closed connection by itself. Assigning here
    // replaces whatever result the caller's query still held.
    query = QSqlQuery(QSqlDatabase::database(m_strConnName, false));
    // Must be set before the query is executed. The caller can then only step forward through the
    // rows.
    query.setForwardOnly(true);
    if (!query.prepare(sql)) {
        m_strLastError = query.lastError().text();
        return false;
    }
    // Fills the single "?" of the WHERE clause, so it is bound under the same condition that added
    // it.
    if (hasCondition) query.addBindValue(cond.value);
    if (!query.exec()) {
        m_strLastError = query.lastError().text();
        return false;
    }
    return true;
}

// A successful select() does not clear the text, so it describes the latest call only when that
// call returned false.
QString CDbApi::getLastErrorString() const {
    return m_strLastError;
}

}  // namespace vyx_dbms
