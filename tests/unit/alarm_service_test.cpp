// The alarm service stand-in and its client delivery: full list first on
// resume, changes in order, nothing while suspended, suspend waiting for a
// running handler, and the control-socket requests.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/AlmClient.h"
#include "platform/local/AlarmService.h"
#include "platform/local/LocalPlatform.h"
#include "tests/support/RedisServer.h"

namespace {

using qorvane_test::eventually;
using qorvane_test::staysFalse;
using vyx_platform::local::CLocalAlarmService;
using vyx_platform::local::handleControlLine;

// Joins the ids with commas and gives an empty string for a message without ids. A template
// because the confirm, delete and release messages are separate types with the same accessors.
template <class Msg>
std::string uuidList(const Msg& msg) {
    std::string out;
    for (int i = 0; i < msg.uuid_base64_size(); ++i) {
        out += (i ? "," : "") + msg.uuid_base64(i);
    }
    return out;
}

std::string alarmList(const vyx_idlfile::SAlmCltAddAlm& msg) {
    std::string out;
    for (int i = 0; i < msg.alm_info_size(); ++i) {
        out += (i ? "," : "") + msg.alm_info(i).uuid_base64();
    }
    return out;
}

// Records every call as "<kind>:<uuids>" ("all0:..." with the reason).
class RecordingClient : public vyx_service::CAlmApiForAlmClt {
  public:
    RecordingClient() : CAlmApiForAlmClt(false) {}
    // Stops delivery and waits for a running handler while the mutex, the call list and the hook
    // still exist; they are destroyed after this body.
    ~RecordingClient() override { suspendThread(true); }

    void handleAllAlmMsg(int reason, vyx_idlfile::SAlmCltAddAlm& msg) override {
        record("all" + std::to_string(reason) + ":" + alarmList(msg));
    }
    void handleAddAlmMsg(vyx_idlfile::SAlmCltAddAlm& msg) override {
        record("add:" + alarmList(msg));
    }
    void handleCfmAlmMsg(vyx_idlfile::SAlmCltCfmAlm& msg) override {
        record("cfm:" + uuidList(msg));
    }
    void handleDelAlmMsg(vyx_idlfile::SAlmCltDelAlm& msg) override {
        record("del:" + uuidList(msg));
    }
    void handleReleaseAlmMsg(vyx_idlfile::SAlmCltReleaseAlm& msg) override {
        record("rel:" + uuidList(msg));
    }

    // Returns a copy taken under the lock, because handlers may still be adding calls while a test
    // looks at them.
    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    // Satisfied by n calls or more, so tests compare the whole list or its size afterwards to
    // catch surplus calls.
    bool waitCalls(size_t n) const {
        return eventually([&] { return calls().size() >= n; });
    }
    // Runs inside the next handlers (before recording).
    std::function<void()> m_hook;

  private:
    // The hook runs before the lock is taken, so a test can still read calls() while the hook
    // blocks. m_hook itself has no lock: set it while no handler can be using it, that is, before
    // the first resume or once the client is suspended.
    void record(const std::string& call) {
        if (m_hook) m_hook();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
    }
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

// Sets nothing but the id and the logic state; the other fields stay absent.
vyx_idlfile::SAlmInfoToAlmClt alarm(const std::string& uuid, int logicState = 0) {
    vyx_idlfile::SAlmInfoToAlmClt a;
    a.set_uuid_base64(uuid);
    a.set_logic_state(static_cast<vyx_idlfile::enAlmLogicState>(logicState));
    return a;
}

class AlarmService : public ::testing::Test {
  protected:
    // The service is one instance shared by the tests of this process, so alarms left by an
    // earlier test have to be dropped first.
    void SetUp() override { service().clear(); }
    static CLocalAlarmService& service() { return CLocalAlarmService::instance(); }
    // Static, so it cannot use the fixture's error member and keeps its own. A failed ASSERT here
    // ends this helper, not the test that called it.
    static void add(const std::vector<std::string>& uuids) {
        std::vector<vyx_idlfile::SAlmInfoToAlmClt> alarms;
        for (const auto& u : uuids)
            alarms.push_back(alarm(u));
        std::string error;
        ASSERT_EQ(service().addAlarms(alarms, error), 0) << error;
    }
    std::string error;
};

TEST_F(AlarmService, ResumeDeliversTheFullListFirstThenEveryChangeInOrder) {
    add({"A"});
    RecordingClient client;
    add({"B"});  // before the first resume: part of the full list, not a change
    EXPECT_TRUE(client.calls().empty());

    client.resumeThread();
    // Added right after the resume, perhaps before the first handler has run, yet expected as its
    // own change: the full list holds what existed at the resume, A and B.
    add({"C"});
    ASSERT_EQ(service().confirmAlarms({{"A", std::nullopt, std::nullopt}}, error), 0);
    ASSERT_EQ(service().deleteAlarms({"B"}, error), 0);
    ASSERT_EQ(service().releaseAlarms({"C"}, error), 0);
    ASSERT_TRUE(client.waitCalls(5));
    EXPECT_EQ(client.calls(),
              (std::vector<std::string>{"all0:A,B", "add:C", "cfm:A", "del:B", "rel:C"}));
    client.resumeThread();  // already resumed: no second full list
    // Asks for the full list again, delivered with reason 1 where a resume gives reason 0. B was
    // deleted and C released, so A alone is left: a release takes an alarm off the list just as a
    // delete does.
    service().redeliverFull();
    ASSERT_TRUE(client.waitCalls(6));
    EXPECT_EQ(client.calls().back(), "all1:A");
    // A second full list caused by the repeated resume would make this seven.
    EXPECT_EQ(client.calls().size(), 6u);
}

TEST_F(AlarmService, ASuspendedClientMissesChangesAndStartsOverWithTheFullList) {
    add({"A"});
    RecordingClient client;
    client.resumeThread();
    // The expected list counts on the first full list being recorded, so the suspend must not come
    // before it.
    ASSERT_TRUE(client.waitCalls(1));
    client.suspendThread(true);
    // Neither this addition nor the deletion of A is replayed later. They show in the next full
    // list, which holds B and no longer A.
    add({"B"});
    ASSERT_EQ(service().deleteAlarms({"A"}, error), 0);
    client.resumeThread();
    add({"C"});
    ASSERT_TRUE(client.waitCalls(3));
    EXPECT_EQ(client.calls(), (std::vector<std::string>{"all0:A", "all0:B", "add:C"}));
}

TEST_F(AlarmService, SuspendWaitsForTheRunningHandlerUnlessCalledFromIt) {
    RecordingClient client;
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    // Keeps the handler inside its call until the test sets release, and reports through entered
    // that it got there.
    client.m_hook = [&] {
        entered = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    // No alarm exists, but the handler is still called, with an empty full list.
    client.resumeThread();
    // Without this wait the suspend could run before the handler had started and would have
    // nothing to wait for.
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    std::atomic<bool> suspended{false};
    // Runs on its own thread because suspendThread(true) blocks until the handler ends, and the
    // handler ends only when this test sets release.
    std::thread switcher([&] {
        client.suspendThread(true);
        suspended = true;
    });
    // The handler still runs.
    EXPECT_TRUE(staysFalse([&] { return suspended.load(); }, std::chrono::milliseconds(300)));
    // Must come before the join: the switcher waits for the handler, which waits for this flag.
    release = true;
    switcher.join();
    EXPECT_TRUE(suspended.load());
    // The call is recorded after the hook, so its presence shows that the suspend waited for the
    // whole handler and not just for the hook.
    EXPECT_EQ(client.calls().size(), 1u);

    // A handler that suspends its own client returns at once.
    client.m_hook = [&client] { client.suspendThread(true); };
    client.resumeThread();
    // The hook suspends the client and returns, then record() goes on and stores the second call.
    // Seeing that call also means the hook is finished and can be replaced below.
    ASSERT_TRUE(client.waitCalls(2));
    // The client is suspended by its own handler, so this gives no "add" call and turns up in the
    // full list of the next resume.
    add({"late"});
    client.m_hook = nullptr;
    client.resumeThread();
    ASSERT_TRUE(client.waitCalls(3));
    EXPECT_EQ(client.calls()[2], "all0:late");
}

TEST_F(AlarmService, ControlAddKeepsAbsentFieldsAbsentAndRefusesBadInput) {
    // The first alarm carries every field under test, the second just its id, so one request
    // covers both present and absent fields.
    const std::string reply = handleControlLine(
        R"({"cmd":"alarm.add","alarms":[{"uuid_base64":"U1","key_id_tag":"k","content":"c",)"
        R"("graph_name":"g","sound_file":["a.wav","b.wav"],"alm_type":1,"alm_status":2,)"
        R"("domain_id":3,"location_id":4,"app_id":5,"priority":6,"region_id":7,"dev_type":8,)"
        R"("if_water_alm":9,"if_never_alm_on_rtn":10,"del_act_on_ack":11,"if_ack_on_rtn":12,)"
        R"("time_stamp":1650000000000,"logic_state":2},{"uuid_base64":"U2"}]})");
    EXPECT_EQ(reply, R"({"ok":true,"alarms":2})");
    const auto alarms = service().alarms();
    ASSERT_EQ(alarms.size(), 2u);
    const auto& full = alarms[0];
    EXPECT_EQ(full.key_id_tag(), "k");
    EXPECT_EQ(full.graph_name(), "g");
    ASSERT_EQ(full.sound_file_size(), 2);
    EXPECT_EQ(full.sound_file(1), "b.wav");
    // The six values are 1 to 6, which add up to 21.
    EXPECT_EQ(full.alm_type() + full.alm_status() + full.domain_id() + full.location_id() +
                  full.app_id() + full.priority(),
              21);
    EXPECT_EQ(full.region_id(), 7);
    EXPECT_EQ(full.dev_type(), 8);
    EXPECT_EQ(full.if_water_alm(), 9);
    EXPECT_EQ(full.if_never_alm_on_rtn(), 10);
    EXPECT_EQ(full.del_act_on_ack(), 11);
    EXPECT_EQ(full.if_ack_on_rtn(), 12);
    EXPECT_EQ(full.time_stamp(), 1650000000000LL);
    EXPECT_EQ(full.logic_state(), vyx_idlfile::ALS_RETURNED_UNACKED);
    const auto& bare = alarms[1];
    // Asks for presence, not values: a field filled in with a default would read the same as an
    // absent one but would fail here.
    EXPECT_FALSE(bare.has_key_id_tag());
    EXPECT_FALSE(bare.has_graph_name());
    EXPECT_FALSE(bare.has_region_id());
    EXPECT_FALSE(bare.has_dev_type());
    EXPECT_FALSE(bare.has_logic_state());

    // Pairs of request and expected error. The error names the array index and the field, so a
    // fault in the second alarm reads alarms[1]. The priority 4294967296 is 2^32, which would turn
    // into 0 if it were cut to 32 bits.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"({"cmd":"alarm.add"})", "alarms: missing (expected an array)"},
        {R"({"cmd":"alarm.add","alarms":{}})", "alarms: expected an array"},
        {R"({"cmd":"alarm.add","alarms":[{"uuid_base64":"X","priority":"high"}]})",
         "alarms[0].priority: expected a 32-bit integer"},
        {R"({"cmd":"alarm.add","alarms":[{"uuid_base64":"X"},{"uuid_base64":"Y","time_stamp":1.5}]})",
         "alarms[1].time_stamp: expected a 64-bit integer"},
        {R"({"cmd":"alarm.add","alarms":[{"uuid_base64":"X","sound_file":["a",1]}]})",
         "alarms[0].sound_file: expected an array of strings"},
        {R"({"cmd":"alarm.add","alarms":[{"uuid_base64":"X","priority":4294967296}]})",
         "alarms[0].priority: expected a 32-bit integer"},
        {R"({"cmd":"alarm.add","alarms":[{"uuid_base64":"X","logic_state":9}]})",
         "alarms[0].logic_state: unknown logic state 9"},
        {R"({"cmd":"alarm.add","alarms":[{"uuid_base64":"X","prio":1}]})",
         "alarms[0].prio: unknown field"},
        {R"({"cmd":"alarm.add","alarms":[{"content":"no id"}]})",
         "alarms[0].uuid_base64: missing or empty"},
        {R"({"cmd":"alarm.add","alarms":[7]})", "alarms[0]: expected an object"},
        {R"({"cmd":"alarm.confirm","items":[{"uuid_base64":"nobody"}]})",
         "unknown uuid_base64: nobody"},
        {R"({"cmd":"alarm.confirm","items":[{"key_id_tag":"k"}]})",
         "items[0].uuid_base64: missing"},
        {R"({"cmd":"alarm.delete","uuids":["U1","nobody"]})", "unknown uuid_base64: nobody"},
        {R"({"cmd":"alarm.release"})", "uuids: missing (expected an array of strings)"},
    };
    for (const auto& r : refused) {
        // The expected messages hold no quotes or backslashes, so they can be put into the JSON
        // reply without escaping.
        EXPECT_EQ(handleControlLine(r.first), R"({"ok":false,"error":")" + r.second + "\"}")
            << r.first;
    }
    // Still U1 and U2. A request is applied as a whole or not at all: the valid X next to a bad Y
    // was not added, and U1 was not deleted along with the unknown id.
    EXPECT_EQ(service().size(), 2u);  // nothing of the refused requests was applied
}

TEST_F(AlarmService, ControlConfirmDeleteReleaseAndFull) {
    // The three start states cover both ways to confirm (0 and 2) and one alarm that is already
    // confirmed (1).
    ASSERT_EQ(service().addAlarms({alarm("A", 0), alarm("B", 2), alarm("C", 1)}, error), 0);
    RecordingClient client;
    client.resumeThread();
    // Confirming the already confirmed C is no error: its state stays, but it is still named in
    // the message to the client, hence cfm:A,B,C below.
    EXPECT_EQ(handleControlLine(
                  R"({"cmd":"alarm.confirm","items":[{"uuid_base64":"A"},)"
                  R"({"uuid_base64":"B","key_id_tag":"kb","time_stamp":5},{"uuid_base64":"C"}]})"),
              R"({"ok":true,"alarms":3})");
    const auto alarms = service().alarms();
    EXPECT_EQ(alarms[0].logic_state(), vyx_idlfile::ALS_ACTIVE_ACKED);
    EXPECT_EQ(alarms[1].logic_state(), vyx_idlfile::ALS_RETURNED_ACKED);
    EXPECT_EQ(alarms[2].logic_state(), vyx_idlfile::ALS_ACTIVE_ACKED);  // unchanged
    // The number in the reply is what the service still holds, not how many alarms were touched:
    // deleting one of three answers 2.
    EXPECT_EQ(handleControlLine(R"({"cmd":"alarm.delete","uuids":["A"]})"),
              R"({"ok":true,"alarms":2})");
    EXPECT_EQ(handleControlLine(R"({"cmd":"alarm.release","uuids":["B"]})"),
              R"({"ok":true,"alarms":1})");
    EXPECT_EQ(handleControlLine(R"({"cmd":"alarm.full"})"), R"({"ok":true,"alarms":1})");
    ASSERT_TRUE(client.waitCalls(5));
    EXPECT_EQ(client.calls(),
              (std::vector<std::string>{"all0:A,B,C", "cfm:A,B,C", "del:A", "rel:B", "all1:C"}));
}

}  // namespace
