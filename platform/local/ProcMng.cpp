// Process manager stand-in: keeps the registration and the reported state
// in memory, serves "quit" and "status" on the control socket, and delivers
// quit requests (from signals or the socket) on its own thread.
#include "platform/ProcMng.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/PlatformLog.h"
#include "platform/local/LocalPlatform.h"
#include "platform/local/SerialWorker.h"

namespace vyx_platform {
namespace {

// One state for the whole process, shared by the control handlers, the worker thread and the
// LocalProcMng objects. The condition variable signals that `delivering` has gone back to false.
struct ProcState {
    std::mutex mutex;
    std::condition_variable cv;
    CProcessQuitInterface* callback = nullptr;  // guarded by mutex
    bool delivering = false;                    // a toQuit call is running; guarded by mutex
    bool running = false;                       // last reported state; guarded by mutex
    bool master = false;
    bool slave = false;
    std::unique_ptr<local::SerialWorker> worker;  // the manager's thread; guarded by mutex
};

ProcState& state() {
    static ProcState* s = new ProcState();  // never destroyed: used from any thread until exit
    return *s;
}

// Runs on the worker thread. The callback is read and `delivering` set under one lock, so
// unregisterProcess either clears the callback first, and nothing is called, or sees the delivery
// and can wait for it. toQuit itself runs without the lock, because it may call back into methods
// that take the same mutex.
void deliverQuit(const std::string& source) {
    ProcState& st = state();
    CProcessQuitInterface* cb = nullptr;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        cb = st.callback;
        // The process may have unregistered while the request was still queued.
        if (cb == nullptr) return;
        st.delivering = true;
    }
    LOG_INFO("进程管理: 收到退出请求(%s)", source.c_str());
    cb->toQuit();
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        st.delivering = false;
    }
    st.cv.notify_all();
}

void registerControlCommands() {
    static std::once_flag once;
    // The handlers capture nothing and look up state() on each request, so registering them once
    // also serves manager objects created later.
    std::call_once(once, [] {
        local::registerControlHandler(
            "quit", [](const rapidjson::Value&, local::ControlReplyWriter&) -> std::string {
                if (!local::postQuitRequest("control socket")) return "no process registered";
                return "";
            });
        local::registerControlHandler(
            "status", [](const rapidjson::Value&, local::ControlReplyWriter& reply) -> std::string {
                // The flags are copied under one lock, which gives a consistent set, and the reply
                // is written after it is released.
                bool running = false;
                bool master = false;
                bool slave = false;
                {
                    ProcState& st = state();
                    std::lock_guard<std::mutex> lock(st.mutex);
                    running = st.running;
                    master = st.master;
                    slave = st.slave;
                }
                reply.Key("running");
                reply.Bool(running);
                reply.Key("master");
                reply.Bool(master);
                reply.Key("slave");
                reply.Bool(slave);
                local::writeStatusMembers(reply);
                return "";
            });
    });
}

class LocalProcMng : public CProcMngInterface {
  public:
    explicit LocalProcMng(const SProcessInfoKey& key) : m_key(key) {
        LOG_INFO("进程管理: 注册进程 %s %s (domain %d, app %d, node %s)", key.procName.c_str(),
                 key.procParam.c_str(), key.domainId, key.appId, key.nodeName.c_str());
    }
    // The order matters: first no toQuit may be running or start any more, then the control server
    // stops, and then the worker goes. The worker is moved out under the lock but destroyed after
    // it is released, since a deliverQuit still queued needs the same mutex and could not finish
    // while it is held.
    ~LocalProcMng() override {
        unregisterProcess();
        local::stopControlServer();
        std::unique_ptr<local::SerialWorker> worker;
        {
            ProcState& st = state();
            std::lock_guard<std::mutex> lock(st.mutex);
            worker = std::move(st.worker);
            st.running = st.master = st.slave = false;
        }
    }

    int setCallback(CProcessQuitInterface* callback) override {
        // Null is refused with 1; a callback is removed through unregisterProcess.
        if (callback == nullptr) return 1;
        ProcState& st = state();
        std::lock_guard<std::mutex> lock(st.mutex);
        st.callback = callback;
        return 0;
    }

    int unregisterProcess() override {
        ProcState& st = state();
        std::unique_lock<std::mutex> lock(st.mutex);
        if (st.callback != nullptr) {
            LOG_INFO("进程管理: 注销进程 %s %s", m_key.procName.c_str(), m_key.procParam.c_str());
        }
        st.callback = nullptr;
        // Waits for a running toQuit, so that on return the caller may destroy the callback
        // object. On the worker thread the wait is skipped: a toQuit that unregisters itself would
        // otherwise wait for its own end forever.
        if (st.worker && !st.worker->onWorkerThread()) {
            st.cv.wait(lock, [&st] { return !st.delivering; });
        }
        return 0;
    }

    int updateProcessInfo(bool running, bool master, bool slave) override {
        ProcState& st = state();
        std::lock_guard<std::mutex> lock(st.mutex);
        st.running = running;
        st.master = master;
        st.slave = slave;
        LOG_INFO("进程管理: 更新进程状态 running=%d master=%d slave=%d", running ? 1 : 0,
                 master ? 1 : 0, slave ? 1 : 0);
        return 0;
    }

  private:
    const SProcessInfoKey m_key;
};

}  // namespace

namespace local {

// True means that the request was queued, not that toQuit has run. `source` is captured by value
// because the task outlives this call.
bool postQuitRequest(const std::string& source) {
    ProcState& st = state();
    std::lock_guard<std::mutex> lock(st.mutex);
    if (st.callback == nullptr || !st.worker) return false;
    st.worker->post([source] { deliverQuit(source); });
    return true;
}

}  // namespace local

// Commands and worker are set up before the control server starts, so the first request already
// finds both. Until setCallback is called, "quit" is answered with "no process registered". If the
// server cannot start, the result is null and the worker stays for the next call to reuse.
std::shared_ptr<CProcMngInterface> getProcMngInstance(const SProcessInfoKey& key) {
    registerControlCommands();
    {
        ProcState& st = state();
        std::lock_guard<std::mutex> lock(st.mutex);
        if (!st.worker) st.worker = std::make_unique<local::SerialWorker>("proc-mng");
    }
    if (!local::startControlServer()) return nullptr;
    return std::make_shared<LocalProcMng>(key);
}

}  // namespace vyx_platform
