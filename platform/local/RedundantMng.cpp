// Redundancy manager stand-in: the node's role comes from platform.xml
// (node/role: master, slave or none) and from the control socket's "role"
// request; every report runs on the manager's own thread.
#include "platform/RedundantMng.h"

#include <strings.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/PlatformLog.h"
#include "platform/local/LocalPlatform.h"
#include "platform/local/SerialWorker.h"

namespace vyx_platform {
namespace {

// One state for the whole process, shared by the manager objects, the "role" request and the
// worker's tasks. The delivering flag tells cancelCallback that a callback is being run at the
// moment.
struct RedState {
    std::mutex mutex;
    std::condition_variable cv;
    std::shared_ptr<CRedundantSwitchInterface> callback;  // guarded by mutex
    bool delivering = false;                              // guarded by mutex
    bool master = false;                                  // current role; guarded by mutex
    bool slave = false;
    std::unique_ptr<local::SerialWorker> worker;  // guarded by mutex; null without a manager
};

RedState& state() {
    static RedState* s = new RedState();  // never destroyed: used from any thread until exit
    return *s;
}

// Runs on the worker. The callback is copied under the mutex but called with it free, so it may
// itself call setCallback or cancelCallback.
void deliverRole(bool master, bool slave) {
    RedState& st = state();
    std::shared_ptr<CRedundantSwitchInterface> cb;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        cb = st.callback;
        if (!cb) return;
        // Set in the same locked step that copies the callback: cancelCallback either removes the
        // callback before it is taken or sees the flag and waits.
        st.delivering = true;
    }
    cb->redundantSwitch(master, slave);
    cb.reset();  // never keep the callback alive past cancelCallback
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        st.delivering = false;
    }
    st.cv.notify_all();
}

// Queues a report of the given role; the caller holds st.mutex.
void postRoleLocked(RedState& st, bool master, bool slave) {
    if (st.callback && st.worker) {
        // The role is captured by value, so two quick switches are reported as two roles in turn,
        // not as the last one twice.
        st.worker->post([master, slave] { deliverRole(master, slave); });
    }
}

void registerRoleCommand() {
    static std::once_flag once;
    std::call_once(once, [] {
        local::registerControlHandler(
            "role", [](const rapidjson::Value& req, local::ControlReplyWriter&) -> std::string {
                auto m = req.FindMember("master");
                auto s = req.FindMember("slave");
                if (m == req.MemberEnd() || !m->value.IsBool() || s == req.MemberEnd() ||
                    !s->value.IsBool()) {
                    return "\"master\" and \"slave\" must be booleans";
                }
                RedState& st = state();
                std::lock_guard<std::mutex> lock(st.mutex);
                if (!st.worker) return "no redundancy manager";
                st.master = m->value.GetBool();
                st.slave = s->value.GetBool();
                LOG_INFO("冗余管理: 角色切换 master=%d slave=%d", st.master ? 1 : 0,
                         st.slave ? 1 : 0);
                postRoleLocked(st, st.master, st.slave);
                return "";
            });
    });
}

class LocalRedundantMng : public CRedundantMngInterface {
  public:
    ~LocalRedundantMng() override {
        // Done first, so that reports still queued find no callback and return without doing
        // anything.
        cancelCallback();
        // Declared before the lock so that it is destroyed after it. The worker's destructor joins
        // its thread, and a queued deliverRole needs the mutex to finish; joining with the mutex
        // held would deadlock.
        std::unique_ptr<local::SerialWorker> worker;
        RedState& st = state();
        std::lock_guard<std::mutex> lock(st.mutex);
        worker = std::move(st.worker);
    }

    int setCallback(std::shared_ptr<CRedundantSwitchInterface> callback) override {
        // A null callback is refused and the one already set stays.
        if (!callback) return 1;
        RedState& st = state();
        std::lock_guard<std::mutex> lock(st.mutex);
        st.callback = std::move(callback);
        // Reports the current role at once, so a new callback need not wait for the next switch to
        // learn it.
        postRoleLocked(st, st.master, st.slave);
        return 0;
    }

    int cancelCallback() override {
        RedState& st = state();
        std::unique_lock<std::mutex> lock(st.mutex);
        st.callback.reset();
        // A callback that cancels itself runs on the worker thread. Waiting there would never end,
        // because the flag is cleared only after that callback returns.
        if (st.worker && !st.worker->onWorkerThread()) {
            st.cv.wait(lock, [&st] { return !st.delivering; });
        }
        return 0;
    }
};

}  // namespace

std::shared_ptr<CRedundantMngInterface> getRedundantMngInstance(int /*domainId*/, int /*appId*/,
                                                                const std::string& /*nodeName*/) {
    const std::string role = local::platformString("node", "role", "master");
    bool master = false;
    bool slave = false;
    // Letter case does not matter, and a missing setting counts as "master". With "none" both
    // flags stay false.
    if (strcasecmp(role.c_str(), "master") == 0) {
        master = true;
    } else if (strcasecmp(role.c_str(), "slave") == 0) {
        slave = true;
    } else if (strcasecmp(role.c_str(), "none") != 0) {
        LOG_ERROR("platform.xml node/role 取值无效: %s (应为 master、slave 或 none)", role.c_str());
        return nullptr;
    }
    registerRoleCommand();
    RedState& st = state();
    std::lock_guard<std::mutex> lock(st.mutex);
    st.master = master;
    st.slave = slave;
    // An existing worker is kept, so a repeated call only sets the role again. Nothing is posted
    // here; the role is reported when a callback is set.
    if (!st.worker) st.worker = std::make_unique<local::SerialWorker>("redundancy");
    return std::make_shared<LocalRedundantMng>();
}

}  // namespace vyx_platform
