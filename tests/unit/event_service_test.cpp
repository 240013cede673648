// The event service stand-in: the bounded history, full list first on
// resume then each add, and the control-socket requests.
#include <gtest/gtest.h>

#include <mutex>

#include "platform/AlmClient.h"
#include "platform/local/AlarmService.h"
#include "platform/local/EventService.h"
#include "platform/local/LocalPlatform.h"
#include "tests/support/RedisServer.h"

namespace {

using qorvane_test::eventually;
using vyx_platform::local::CLocalEventService;
using vyx_platform::local::handleControlLine;

// Joins the event contents with commas; a message without events gives an empty string, seen in
// the tests as "add:" or "all0:".
std::string contents(const vyx_idlfile::SEvtCltAddEvt& msg) {
    std::string out;
    for (int i = 0; i < msg.evt_info_size(); ++i) {
        out += (i ? "," : "") + msg.evt_info(i).content();
    }
    return out;
}

// Records "all<reason>:<contents>" and "add:<contents>"; alarms as "alarm".
class RecordingEventClient : public vyx_service::CAlmApiForEvtClt {
  public:
    RecordingEventClient() : CAlmApiForEvtClt(false) {}
    // Delivery is suspended here, while the mutex and the call list still exist. Left to the base
    // class destructor it would come too late: the members would be gone and the overridden
    // handlers no longer reachable.
    ~RecordingEventClient() override { suspendThread(true); }

    void handleAllEvtMsg(int reason, vyx_idlfile::SEvtCltAddEvt& msg) override {
        record("all" + std::to_string(reason) + ":" + contents(msg));
    }
    void handleAddEvtMsg(vyx_idlfile::SEvtCltAddEvt& msg) override {
        record("add:" + contents(msg));
    }
    // Returns a copy made under the lock, so a test can compare it while further callbacks are
    // being recorded.
    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    bool waitCalls(size_t n) const {
        return eventually([&] { return calls().size() >= n; });
    }

  private:
    void record(const std::string& call) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
    }
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

vyx_idlfile::SEvtInfoToEvtClt event(const std::string& content) {
    vyx_idlfile::SEvtInfoToEvtClt e;
    e.set_content(content);
    return e;
}

// The service is a single instance that outlives the tests, so history and limit are reset before
// each one. Without that, the limit of 3 set in one test would carry over to the next.
class EventService : public ::testing::Test {
  protected:
    void SetUp() override {
        service().setHistoryLimit(CLocalEventService::kDefaultHistoryLimit);
        service().clear();
    }
    static CLocalEventService& service() { return CLocalEventService::instance(); }
};

TEST_F(EventService, ResumeDeliversTheHistoryFirstThenEachAdd) {
    service().addEvents({event("e1"), event("e2")});
    RecordingEventClient client;
    client.resumeThread();
    service().addEvents({event("e3")});
    // An empty add changes nothing in the history but is still delivered, as "add:".
    service().addEvents({});
    // An alarm change never reaches an event client.
    std::string error;
    vyx_idlfile::SAlmInfoToAlmClt alarm;
    alarm.set_uuid_base64("A");
    ASSERT_EQ(vyx_platform::local::CLocalAlarmService::instance().addAlarms({alarm}, error), 0);
    vyx_platform::local::CLocalAlarmService::instance().clear();
    // The three calls are the full list on resume, the add of e3 and the empty add. Waiting for
    // them before suspending ensures they aren't cut off.
    ASSERT_TRUE(client.waitCalls(3));

    client.suspendThread(true);
    // The event goes into the history although the client is suspended, so it arrives as part of
    // the full list on the next resume and not as an add of its own.
    service().addEvents({event("e4")});  // missed while suspended
    client.resumeThread();
    // The full list comes a second time with reason 1, where the one sent on resume has reason 0.
    service().redeliverFull();
    ASSERT_TRUE(client.waitCalls(5));
    EXPECT_EQ(client.calls(), (std::vector<std::string>{"all0:e1,e2", "add:e3", "add:",
                                                        "all0:e1,e2,e3,e4", "all1:e1,e2,e3,e4"}));
}

TEST_F(EventService, TheHistoryKeepsTheNewestEventsOnly) {
    EXPECT_EQ(service().historyLimit(), 10000u);
    service().setHistoryLimit(3);
    // Four events at once exceed the limit of 3, leaving b, c and d. The next add pushes out b, so
    // c, d and e remain.
    service().addEvents({event("a"), event("b"), event("c"), event("d")});
    service().addEvents({event("e")});
    const auto events = service().events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].content(), "c");
    EXPECT_EQ(events[2].content(), "e");
}

TEST_F(EventService, ControlRequests) {
    // The client is resumed while the history is still empty, so its first recorded call is
    // "all0:" with nothing after the colon.
    RecordingEventClient client;
    client.resumeThread();
    EXPECT_EQ(handleControlLine(
                  R"({"cmd":"event.add","events":[{"key_id_tag":"k","content":"c","alm_type":1,)"
                  R"("alm_status":2,"domain_id":3,"location_id":4,"app_id":5,"priority":6,)"
                  R"("region_id":7,"dev_type":8,"time_stamp":1650000000000},{"content":"bare"}]})"),
              R"({"ok":true,"events":2})");
    const auto events = service().events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].key_id_tag(), "k");
    // The six fields were given the values 1 to 6, which add up to 21.
    EXPECT_EQ(events[0].alm_type() + events[0].alm_status() + events[0].domain_id() +
                  events[0].location_id() + events[0].app_id() + events[0].priority(),
              21);
    EXPECT_EQ(events[0].region_id(), 7);
    EXPECT_EQ(events[0].dev_type(), 8);
    EXPECT_EQ(events[0].time_stamp(), 1650000000000LL);
    // Fields missing from the request stay unset in the record rather than being filled with a
    // default, so a reader can tell absent from zero.
    EXPECT_FALSE(events[1].has_key_id_tag());
    EXPECT_FALSE(events[1].has_region_id());
    EXPECT_FALSE(events[1].has_dev_type());

    // The error text names the exact place, with the index counted from 0. A request is accepted
    // or refused as a whole: in the second one the first event is valid, but the bad priority in
    // the next keeps both out.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"({"cmd":"event.add"})", "events: missing (expected an array)"},
        {R"({"cmd":"event.add","events":[{"content":"x"},{"priority":"high"}]})",
         "events[1].priority: expected a 32-bit integer"},
        {R"({"cmd":"event.add","events":[{"uuid_base64":"x"}]})",
         "events[0].uuid_base64: unknown field"},
        {R"({"cmd":"event.add","events":["x"]})", "events[0]: expected an object"},
        {R"({"cmd":"event.full","extra":1})", "extra: unknown field"},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(handleControlLine(r.first), R"({"ok":false,"error":")" + r.second + "\"}")
            << r.first;
    }
    // Still the two events from the accepted request.
    EXPECT_EQ(service().size(), 2u);
    EXPECT_EQ(handleControlLine(R"({"cmd":"event.full"})"), R"({"ok":true,"events":2})");
    ASSERT_TRUE(client.waitCalls(3));
    // An exact list, so it also shows that none of the refused requests reached the client.
    EXPECT_EQ(client.calls(), (std::vector<std::string>{"all0:", "add:c,bare", "all1:c,bare"}));
}

}  // namespace
