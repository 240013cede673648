// CDbApi on the sample point database: bound values, checked names, one
// connection per object and thread.
#include <gtest/gtest.h>

#include <QSqlQuery>
#include <QVariant>
#include <string>
#include <thread>
#include <vector>

#include "platform/DbApi.h"
#include "tests/support/PlatformConfig.h"

namespace {

qorvane_test::PlatformConfig g_config;

using vyx_dbms::CDbApi;
using vyx_dbms::CDbCondition;

// Builds the single condition the tests select with. Comparison code 2 behaves as equality here:
// the tag "%" finds no row, as a pattern match would not.
CDbCondition tagIs(const QString& tag) {
    CDbCondition cond;
    cond.colName = "TAG_NAME";
    cond.value = QVariant(tag);
    cond.compare = 2;
    cond.logic = 1;
    return cond;
}

// Descriptions of the rows selected by TAG_NAME = tag; empty on failure.
std::vector<std::string> descriptions(CDbApi& db, const QString& table, const QString& tag,
                                      bool* ok = nullptr) {
    std::vector<std::string> out;
    QSqlQuery query;
    const bool selected = db.select(table, {"DESCRIPTION"}, tagIs(tag), query);
    // An empty result alone is ambiguous. The flag separates a query that ran and found no row
    // from one that was refused or failed.
    if (ok != nullptr) *ok = selected;
    while (selected && query.next())
        out.push_back(query.value(0).toString().toStdString());
    return out;
}

// The stored texts hold quotes, a percent sign, two spaces in a row and Chinese characters. They
// are compared as UTF-8, so any trimming, escaping or wrong conversion on the way shows up.
TEST(CDbApi, SelectsByBoundTagAndKeepsTextIntact) {
    CDbApi db(vyx_dbms::DB_CONN_DEFAULT);
    ASSERT_TRUE(db.open()) << db.getLastErrorString().toStdString();
    EXPECT_EQ(descriptions(db, "analog", "S01.AI.T101"),
              std::vector<std::string>{"1号站 室内温度"});
    EXPECT_EQ(descriptions(db, "analog", "S01.AI.P102"),
              std::vector<std::string>{"Pump \"P-1\" load 50% (it's  ok)"});
    EXPECT_EQ(descriptions(db, "digital", "S01.DI.Q1"),
              std::vector<std::string>{"1号站 1#断路器合位"});
    bool ok = false;
    EXPECT_TRUE(descriptions(db, "analog", "S99.AI.T1", &ok).empty());
    EXPECT_TRUE(ok);  // no row is not a failure
}

TEST(CDbApi, SqlTextAsATagFindsNothing) {
    CDbApi db(vyx_dbms::DB_CONN_DEFAULT);
    ASSERT_TRUE(db.open());
    // Pasted into the SQL text, the first tag would match every row and the last would drop the
    // table. As bound values they are ordinary strings that equal no tag, so the query succeeds
    // with no row.
    for (const QString tag :
         {"x' OR '1'='1", "S01.AI.T101' --", "%", "S01.AI.T101\"; DROP TABLE analog; --"}) {
        bool ok = false;
        EXPECT_TRUE(descriptions(db, "analog", tag, &ok).empty()) << tag.toStdString();
        EXPECT_TRUE(ok) << db.getLastErrorString().toStdString();
    }
    EXPECT_EQ(descriptions(db, "analog", "S01.AI.T101").size(), 1u);  // table still there
}

TEST(CDbApi, TableAndColumnNamesAreChecked) {
    CDbApi db(vyx_dbms::DB_CONN_DEFAULT);
    ASSERT_TRUE(db.open());
    QSqlQuery query;
    EXPECT_FALSE(
        db.select("analog; DROP TABLE digital", {"DESCRIPTION"}, tagIs("S01.AI.T101"), query));
    EXPECT_EQ(db.getLastErrorString().toStdString(), "不支持的表名: analog; DROP TABLE digital");
    // This table does exist in SQLite, so the refusal comes from the check of names and not from a
    // missing table.
    EXPECT_FALSE(db.select("sqlite_master", {"DESCRIPTION"}, tagIs("x"), query));
    EXPECT_FALSE(db.select("analog", {"DESCRIPTION FROM digital --"}, tagIs("x"), query));
    // An empty column list is refused too.
    EXPECT_FALSE(db.select("analog", {}, tagIs("x"), query));
    // Starts from a valid condition and spoils one member at a time, so each refusal has a single
    // cause.
    CDbCondition badColumn = tagIs("x");
    badColumn.colName = "1=1 OR TAG_NAME";
    EXPECT_FALSE(db.select("analog", {"DESCRIPTION"}, badColumn, query));
    CDbCondition badCompare = tagIs("x");
    badCompare.compare = 5;
    EXPECT_FALSE(db.select("analog", {"DESCRIPTION"}, badCompare, query));
    // A column the table does not have is a query failure with Qt's reason.
    EXPECT_FALSE(db.select("analog", {"NO_SUCH_COLUMN"}, tagIs("x"), query));
    EXPECT_FALSE(db.getLastErrorString().isEmpty());
    // The same object still works after the failures, and the digital table named in the DROP text
    // is still there.
    EXPECT_EQ(descriptions(db, "digital", "S01.DI.Q1").size(), 1u);
}

TEST(CDbApi, ConnectionBelongsToItsThreadAndObject) {
    // Never opened, so select has to fail even in the thread that created it.
    CDbApi closed(vyx_dbms::DB_CONN_DEFAULT);
    QSqlQuery query;
    EXPECT_FALSE(closed.select("analog", {"DESCRIPTION"}, tagIs("S01.AI.T101"), query));

    CDbApi a(vyx_dbms::DB_CONN_DEFAULT);
    CDbApi b(vyx_dbms::DB_CONN_DEFAULT);
    ASSERT_TRUE(a.open());
    ASSERT_TRUE(b.open());
    EXPECT_EQ(descriptions(b, "analog", "S01.AI.T101").size(), 1u);
    // Starts as true, so the check below passes only if the other thread's select really returned
    // false.
    bool otherThread = true;
    // Joined at once, which keeps the captured references valid and means the two threads don't
    // use the object at the same time.
    std::thread([&] {
        QSqlQuery q;
        otherThread = a.select("analog", {"DESCRIPTION"}, tagIs("S01.AI.T101"), q);
    }).join();
    EXPECT_FALSE(otherThread);
    // A thread of its own opens its own object.
    std::vector<std::string> fromThread;
    std::thread([&] {
        CDbApi own(vyx_dbms::DB_CONN_DEFAULT);
        if (own.open()) fromThread = descriptions(own, "analog", "S01.AI.T101");
    }).join();
    EXPECT_EQ(fromThread.size(), 1u);
}

}  // namespace
