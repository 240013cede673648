// The data-change service on the real-time database: initial images, every
// change in arrival order (update batches included), unsubscribeAll, and
// the "point.set" command.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/CDpcdaForApp.h"
#include "platform/MsgBus.h"
#include "platform/idl/RealTimeData.pb.h"
#include "platform/local/DataChangeService.h"
#include "platform/local/LocalPlatform.h"
#include "platform/local/PackageWriter.h"
#include "platform/local/PointDatabase.h"
#include "platform/local/RealTimeDb.h"
#include "tests/support/PlatformConfig.h"
#include "tests/support/RedisServer.h"

namespace {

// A global object is constructed before gtest starts running tests, so this configuration is in
// place when SetUpTestSuite calls initGlobalThread.
qorvane_test::PlatformConfig g_config("<datachange><flush_ms>5</flush_ms></datachange>");

using vyx_platform::local::RealTimeDb;
using vyx_service::CDpcdaForApp;

// One received record, whatever its list: "table tag value status".
std::vector<std::string> records(const vyx_idlfile::SRealTimeDataPkg& pkg) {
    // The four lists are read one after another, so the result keeps the order within one table
    // but not between tables: a digital change that came before an analog one in the same package
    // is still listed after it. Tests that watch two tables therefore compare them separately.
    std::vector<std::string> out;
    // The record types differ per list but share these accessors, hence the generic lambda. The
    // caller formats the value: std::to_string gives six decimals for float and double (21.5
    // becomes "21.500000") and plain digits for the integer lists.
    auto add = [&](const auto& r, const std::string& value) {
        out.push_back(r.strtablename() + " " + r.strtagname() + " " + value + " " +
                      std::to_string(r.ustatus()));
    };
    for (const auto& r : pkg.stairtd())
        add(r, std::to_string(r.fvalue()));
    for (const auto& r : pkg.stdirtd())
        add(r, std::to_string(r.nvalue()));
    for (const auto& r : pkg.stmirtd())
        add(r, std::to_string(r.nvalue()));
    for (const auto& r : pkg.stpirtd())
        add(r, std::to_string(r.dvalue()));
    return out;
}

// The service's package writer gives the bytes the generated serialiser
// gives for the same records: lists in field order, each in its order.
TEST(PackageWriter, WritesWhatTheGeneratedSerialiserWrites) {
    using vyx_platform::local::PointState;
    // One record for both serialisers. The state holds the value as a double whatever the table;
    // the switch below converts it to the type of the matching list.
    struct Case {
        int code;
        std::string tag;
        PointState state;
    };
    // The values sit at the edges of the wire format. A negative int32 such as -3 is sign-extended
    // to 64 bits, hence ten varint bytes; a 200-byte tag no longer fits a one-byte length, which
    // ends at 127; the tag with a zero byte is built with an explicit length because a plain
    // literal would stop at "S". Tables are interleaved on purpose, so the writer has to group the
    // records itself.
    const std::vector<Case> cases = {
        {vyx_platform::local::POINT_ANALOG, "S01.AI.T101", {21.5, 0}},
        {vyx_platform::local::POINT_DIGITAL, "S01.DI.Q1", {1, 0x88}},
        {vyx_platform::local::POINT_MIX, "S01.MI.M301", {-3, 1u << 31}},  // ten-byte varint
        {vyx_platform::local::POINT_ACCUML, "S01.PI.E401", {1e300, 0xFFFFFFFFu}},
        {vyx_platform::local::POINT_ANALOG, std::string(200, 'A'), {-3.4e38, 1}},  // long tag
        {vyx_platform::local::POINT_MIX, "", {2147483647, 0}},
        {vyx_platform::local::POINT_DIGITAL, std::string("S\0Q", 3), {-2147483648.0, 0}},
        {vyx_platform::local::POINT_ACCUML, "S01.PI.E402", {-0.0, 0}},
    };
    vyx_idlfile::SRealTimeDataPkg pkg;
    vyx_platform::local::CPackageWriter writer;
    for (const Case& c : cases) {
        // Sets the fields common to the four record types and hands the record back, so that the
        // call can be chained with the value setter, whose name and type depend on the list.
        auto fill = [&](auto* r) {
            r->set_strtablename(vyx_platform::local::pointTableName(c.code));
            r->set_strtagname(c.tag);
            r->set_ustatus(c.state.status);
            return r;
        };
        const auto integer = static_cast<int32_t>(c.state.value);
        switch (c.code) {
            case vyx_platform::local::POINT_ANALOG:
                // The analog list carries a float, so the expected value is narrowed here. The
                // -3.4e38 case is still within float range and stays finite.
                fill(pkg.add_stairtd())->set_fvalue(static_cast<float>(c.state.value));
                break;
            case vyx_platform::local::POINT_DIGITAL:
                fill(pkg.add_stdirtd())->set_nvalue(integer);
                break;
            case vyx_platform::local::POINT_MIX:
                fill(pkg.add_stmirtd())->set_nvalue(integer);
                break;
            default:
                fill(pkg.add_stpirtd())->set_dvalue(c.state.value);
                break;
        }
        // The writer gets the untouched double, so it has to do the same narrowing to float or
        // int32 itself for the bytes to agree.
        writer.add(c.code, c.tag, c.state);
    }
    std::string written;
    writer.finish(written);
    // Comparing bytes rather than parsed messages also pins the order of fields and lists. The
    // second analog record, for instance, is added fifth but must follow directly after the first
    // one.
    EXPECT_EQ(written, pkg.SerializeAsString());
    EXPECT_EQ(writer.records(), cases.size());

    writer.clear();  // the next package starts empty
    writer.add(cases[1].code, cases[1].tag, cases[1].state);
    vyx_idlfile::SRealTimeDataPkg one;
    *one.add_stdirtd() = pkg.stdirtd(0);
    // The string still holds the bytes of the first package. The comparison below passes only if
    // finish() replaces them instead of appending.
    writer.finish(written);
    EXPECT_EQ(written, one.SerializeAsString());
}

// The platform threads are started once for the whole suite, while gtest builds a new fixture
// object, and so a new bus communicator, for each test. The point database is shared by the tests,
// which is why those that change points work on tags with other station prefixes than S01.
class DataChange : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(CDpcdaForApp::initGlobalThread(false)); }
    static void TearDownTestSuite() {
        EXPECT_TRUE(CDpcdaForApp::releaseGlobalThread());
        EXPECT_TRUE(CDpcdaForApp::releaseGlobalThread());  // harmless twice
    }
    // Runs before the test body, so the communicator is already listening on channel 20 when a
    // test subscribes its first point and the initial image is sent.
    void SetUp() override { ASSERT_TRUE(m_bus.addSub(0, 20)); }

    // Records received until `count` have arrived (or 5 s passed).
    std::vector<std::string> receive(size_t count) {
        std::vector<std::string> got;
        // Each poll drains what has arrived and adds whole packages, so the result can hold more
        // than `count` records. That is useful to the callers: they compare exact lists, and a
        // surplus record in the same package makes them fail. After a timeout the shorter list is
        // returned and the caller's check fails.
        qorvane_test::eventually([&] {
            vyx_net::CMbMessage msg;
            while (m_bus.recvMsg(msg, 0)) {
                EXPECT_EQ(msg.getChannelID(), 20);
                EXPECT_EQ(msg.getMsgType(), 6);
                vyx_idlfile::SRealTimeDataPkg pkg;
                // A package that doesn't parse is reported here but doesn't end the loop, since
                // EXPECT lets the test go on.
                EXPECT_TRUE(
                    pkg.ParseFromArray(msg.getDataPtr(), static_cast<int>(msg.getDataSize())));
                for (auto& r : records(pkg))
                    got.push_back(r);
            }
            return got.size() >= count;
        });
        return got;
    }

    vyx_net::CMbCommunicator m_bus{nullptr, nullptr};
};

// Holds in whatever order the tests run, because the tests that set points leave the S01 ones
// alone.
TEST_F(DataChange, PointDatabaseIsLoadedWithInitialValues) {
    EXPECT_EQ(RealTimeDb::instance().pointCount(), 380u);
    vyx_platform::local::PointState st;
    ASSERT_TRUE(RealTimeDb::instance().getPoint("analog", "S01.AI.T101", st));
    EXPECT_DOUBLE_EQ(st.value, 21.5);
    EXPECT_EQ(st.status, 0u);
    EXPECT_FALSE(RealTimeDb::instance().getPoint("analog", "S01.AI.NOPE", st));
}

TEST_F(DataChange, InitialImageThenEveryChangeInArrivalOrder) {
    RealTimeDb& db = RealTimeDb::instance();
    // Set before subscribing, so that the initial image has known contents: 7.25 with status 8 has
    // to be the first analog record.
    ASSERT_EQ(db.setPoint("analog", "S02.AI.T101", 7.25, 8), "");
    CDpcdaForApp dpcda;
    dpcda.subscribe("analog", "S02.AI.T101", "value");
    dpcda.subscribe("analog", "S02.AI.T101", "status");  // same point: still one record per change
    dpcda.subscribe("digital", "S02.DI.Q1", "value");
    dpcda.subscribe("digital", "S02.DI.Q1", "status");
    ASSERT_EQ(db.setPoint("analog", "S02.AI.T101", 1.0, 0), "");
    ASSERT_EQ(db.setPoint("digital", "S02.DI.Q1", 1, 4), "");
    ASSERT_EQ(db.setPoint("analog", "S02.AI.T101", 2.0, 0), "");
    ASSERT_EQ(db.setPoint("analog", "S02.AI.T101", 2.0, 0), "");  // a repeat is a change too
    ASSERT_EQ(db.setPoint("digital", "S02.DI.Q1", 0, 0), "");
    // Placed before the end marker, so a wrongly reported change of this point would arrive ahead
    // of the last expected record and spoil the analog list.
    ASSERT_EQ(db.setPoint("analog", "S02.AI.P102", 5.0, 0), "");  // not subscribed
    ASSERT_EQ(db.setPoint("analog", "S02.AI.T101", 3.0, 0), "");  // end marker

    // Eight is the exact total: one initial image and four changes for the analog point, one image
    // and two changes for the digital one. If the second subscription of a point doubled its
    // records, the lists below would no longer match.
    const std::vector<std::string> got = receive(8);
    // Split by table because records() doesn't keep the order between lists; within each table
    // arrival order can be checked.
    std::vector<std::string> analog, digital;
    for (const auto& r : got)
        (r.rfind("analog", 0) == 0 ? analog : digital).push_back(r);
    EXPECT_EQ(analog, (std::vector<std::string>{
                          "analog S02.AI.T101 7.250000 8", "analog S02.AI.T101 1.000000 0",
                          "analog S02.AI.T101 2.000000 0", "analog S02.AI.T101 2.000000 0",
                          "analog S02.AI.T101 3.000000 0"}));
    ASSERT_EQ(digital.size(), 3u);
    // Only the prefix is compared, since this test doesn't set the digital point before
    // subscribing and so makes no assumption about its starting value.
    EXPECT_EQ(digital[0].rfind("digital S02.DI.Q1 ", 0), 0u);  // its initial image
    EXPECT_EQ(digital[1], "digital S02.DI.Q1 1 4");
    EXPECT_EQ(digital[2], "digital S02.DI.Q1 0 0");
}

// An update batch (the simulator's way of changing points): its changes
// arrive in order; an unwatched point's, a refused value and an update that
// changed nothing are not reported.
TEST_F(DataChange, AnUpdateBatchReportsItsChangesInOrder) {
    using vyx_platform::local::PointState;
    RealTimeDb& db = RealTimeDb::instance();
    CDpcdaForApp dpcda;
    dpcda.subscribe("analog", "S05.AI.T101", "value");
    dpcda.subscribe("digital", "S05.DI.Q1", "value");
    // Takes the initial images off the bus, so that the later receive(3) sees nothing but the
    // changes made by the batch.
    ASSERT_EQ(receive(2).size(), 2u);  // the initial images
    // The batch takes points as pointers found beforehand, not as tags. A null result means the
    // tag is unknown, so the three are checked before use.
    const auto* t101 = db.findPoint(vyx_platform::local::POINT_ANALOG, "S05.AI.T101");
    const auto* p102 = db.findPoint(vyx_platform::local::POINT_ANALOG, "S05.AI.P102");
    const auto* q1 = db.findPoint(vyx_platform::local::POINT_DIGITAL, "S05.DI.Q1");
    ASSERT_TRUE(t101 != nullptr && p102 != nullptr && q1 != nullptr);
    // Builds an update function for the batch. It captures value and status by copy, as the
    // arguments are gone by the time it is called, and returns true to say that the point was
    // changed; returning false means nothing to report.
    auto set = [](double value, uint32_t status) {
        return [value, status](PointState& s) {
            s.value = value;
            s.status = status;
            return true;
        };
    };
    {
        // The inner block limits the batch's lifetime: it is destroyed at the closing brace,
        // before receive() starts waiting for the changes.
        RealTimeDb::CUpdateBatch batch(db);
        const int analog = vyx_platform::local::POINT_ANALOG;
        const int digital = vyx_platform::local::POINT_DIGITAL;
        EXPECT_EQ(batch.update(analog, t101, set(1.5, 8)), "");
        EXPECT_EQ(batch.update(analog, p102, set(9.0, 0)), "");  // not watched
        // A refusal is a non-empty text and affects this update alone; the batch goes on with the
        // next ones.
        EXPECT_NE(batch.update(digital, q1, set(0.5, 0)), "");   // not an integer
        // Not an error, hence the empty text, but since the function returns false no record may
        // appear for it.
        EXPECT_EQ(batch.update(digital, q1, [](PointState&) { return false; }), "");
        EXPECT_EQ(batch.update(digital, q1, set(1, 4)), "");
        EXPECT_EQ(batch.update(analog, t101, set(2.5, 0)), "");
    }
    // Three records are due: T101 twice (1.5 with status 8, then 2.5 with 0) and Q1 once (1 with
    // status 4). The unwatched point, the refused 0.5 and the no-change update would each show up
    // as an extra entry.
    const std::vector<std::string> got = receive(3);
    std::vector<std::string> analog, digital;
    for (const auto& r : got)
        (r.rfind("analog", 0) == 0 ? analog : digital).push_back(r);
    EXPECT_EQ(analog, (std::vector<std::string>{"analog S05.AI.T101 1.500000 8",
                                                "analog S05.AI.T101 2.500000 0"}));
    EXPECT_EQ(digital, std::vector<std::string>{"digital S05.DI.Q1 1 4"});
    PointState st;
    // Being unwatched suppresses only the report, not the write to the database.
    ASSERT_TRUE(db.getPoint("analog", "S05.AI.P102", st));
    EXPECT_EQ(st.value, 9.0);  // changed all the same
}

TEST_F(DataChange, UnsubscribeAllStopsDeliveryForThatInstance) {
    RealTimeDb& db = RealTimeDb::instance();
    // Two instances on separate points: one leaves, while the other stays subscribed and marks the
    // moment by which a wrongly delivered record would have arrived. Without it the test could
    // only wait and hope that nothing comes.
    CDpcdaForApp gone, sentinel;
    gone.subscribe("mix", "S03.MI.M301", "value");
    sentinel.subscribe("accuml", "S03.PI.E401", "value");
    ASSERT_EQ(receive(2).size(), 2u);  // the two initial images
    EXPECT_TRUE(vyx_platform::local::isPointSubscribed("mix", "S03.MI.M301"));

    gone.unsubscribeAll();
    EXPECT_FALSE(vyx_platform::local::isPointSubscribed("mix", "S03.MI.M301"));
    // The point still takes the new value without a subscriber. This 3 is what the next
    // subscription must deliver as its initial image.
    ASSERT_EQ(db.setPoint("mix", "S03.MI.M301", 3, 0), "");
    ASSERT_EQ(db.setPoint("accuml", "S03.PI.E401", 12.5, 0), "");
    // The sentinel's change comes after the unsubscribed point's one would.
    EXPECT_EQ(receive(1), std::vector<std::string>{"accuml S03.PI.E401 12.500000 0"});

    // Subscribing again sends the current state as a new initial image.
    gone.subscribe("mix", "S03.MI.M301", "value");
    EXPECT_EQ(receive(1), std::vector<std::string>{"mix S03.MI.M301 3 0"});

    // A point two instances watch stays watched until both have left, and
    // each change of it is one record.
    CDpcdaForApp also;
    // The point is already watched by the other instance, yet the new subscription brings an
    // initial image of its own. It also names another field, which makes no difference to the
    // record received.
    also.subscribe("mix", "S03.MI.M301", "status");
    EXPECT_EQ(receive(1), std::vector<std::string>{"mix S03.MI.M301 3 0"});
    gone.unsubscribeAll();
    // One of the two watchers has left, so the subscription has to survive; dropping it at the
    // first unsubscribeAll would lose the change to 4 below.
    EXPECT_TRUE(vyx_platform::local::isPointSubscribed("mix", "S03.MI.M301"));
    ASSERT_EQ(db.setPoint("mix", "S03.MI.M301", 4, 0), "");
    EXPECT_EQ(receive(1), std::vector<std::string>{"mix S03.MI.M301 4 0"});
    also.unsubscribeAll();
    EXPECT_FALSE(vyx_platform::local::isPointSubscribed("mix", "S03.MI.M301"));
    ASSERT_EQ(db.setPoint("mix", "S03.MI.M301", 5, 0), "");
    // The sentinel is used once more with a new value, 13.5, so its record can't be mistaken for
    // the earlier 12.5.
    ASSERT_EQ(db.setPoint("accuml", "S03.PI.E401", 13.5, 0), "");
    EXPECT_EQ(receive(1), std::vector<std::string>{"accuml S03.PI.E401 13.500000 0"});
}

// Reads the bus directly instead of through receive(), because the size of each package matters
// here and receive() returns only the flattened records.
TEST_F(DataChange, ABurstIsPublishedInBoundedPackagesInOrder) {
    RealTimeDb& db = RealTimeDb::instance();
    CDpcdaForApp dpcda;
    dpcda.subscribe("accuml", "S04.PI.E401", "value");
    // The initial image must be consumed first; otherwise it would be compared with the 1 expected
    // from the burst.
    ASSERT_EQ(receive(1).size(), 1u);  // its initial image
    // Many flush windows' worth of changes at once: published as several
    // packages, none above the bound, every change once and in order.
    constexpr int kChanges = 40000;
    // The values count up from 1, so the value itself is the sequence number: a lost, repeated or
    // swapped change shows as a mismatch with `next`.
    for (int i = 1; i <= kChanges; ++i)
        ASSERT_EQ(db.setPoint("accuml", "S04.PI.E401", i, 0), "");
    int next = 1;
    size_t largest = 0;
    qorvane_test::eventually([&] {
        vyx_net::CMbMessage msg;
        while (m_bus.recvMsg(msg, 0)) {
            vyx_idlfile::SRealTimeDataPkg pkg;
            EXPECT_TRUE(pkg.ParseFromArray(msg.getDataPtr(), static_cast<int>(msg.getDataSize())));
            // Counts only the accuml list, the one table this test subscribes to.
            largest = std::max(largest, static_cast<size_t>(pkg.stpirtd_size()));
            for (const auto& r : pkg.stpirtd())
                EXPECT_EQ(r.dvalue(), next++);
        }
        return next > kChanges;
    });
    // Reaching 40001 means that exactly 40000 records were read; one too many would fail as well.
    EXPECT_EQ(next, kChanges + 1);
    // With at most 4000 records in a package, the 40000 changes need at least ten packages.
    EXPECT_LE(largest, 4000u);
}

TEST_F(DataChange, PointSetCommandChangesThePointOrExplainsTheRefusal) {
    using vyx_platform::local::handleControlLine;
    // The control line is handled by a direct call, without a socket, and the reply is compared as
    // exact text. It returns the status now in force, here the 8 just set.
    EXPECT_EQ(
        handleControlLine(
            R"({"cmd":"point.set","table":"analog","tag":"S04.AI.T101","value":21.5,"status":8})"),
        R"({"ok":true,"status":8})");
    vyx_platform::local::PointState st;
    ASSERT_TRUE(RealTimeDb::instance().getPoint("analog", "S04.AI.T101", st));
    EXPECT_DOUBLE_EQ(st.value, 21.5);
    EXPECT_EQ(st.status, 8u);
    // Without "status" the current status stays.
    EXPECT_EQ(
        handleControlLine(R"({"cmd":"point.set","table":"analog","tag":"S04.AI.T101","value":1})"),
        R"({"ok":true,"status":8})");

    // Pairs of request and expected error text. Each request has one thing wrong, so the reply
    // shows which check refused it. The value "1" in quotes is a string and isn't converted.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"({"cmd":"point.set","table":"nope","tag":"S04.AI.T101","value":1})",
         "unknown table: nope"},
        {R"({"cmd":"point.set","table":"analog","tag":"S04.AI.X","value":1})",
         "unknown tag: analog S04.AI.X"},
        {R"({"cmd":"point.set","table":"digital","tag":"S04.DI.Q1","value":0.5})",
         "value must be a 32-bit integer for table digital"},
        {R"({"cmd":"point.set","table":"analog","tag":"S04.AI.T101","value":"1"})",
         "value must be a number"},
        {R"({"cmd":"point.set","table":"analog","tag":"S04.AI.T101","value":1,"status":-1})",
         "status must be an unsigned 32-bit integer"},
        {R"({"cmd":"point.set","tag":"S04.AI.T101","value":1})", "table must be a string"},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(handleControlLine(r.first), R"({"ok":false,"error":")" + r.second + "\"}")
            << r.first;
    }
    // The 1.0 comes from the second accepted command above; none of the refused requests may have
    // altered it.
    ASSERT_TRUE(RealTimeDb::instance().getPoint("analog", "S04.AI.T101", st));
    EXPECT_DOUBLE_EQ(st.value, 1.0);
}

}  // namespace
