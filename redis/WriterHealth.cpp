// WriterHealth: the process-wide registry of the Redis writers' connection
// state and the log lines that report a lasting failure. See WriterHealth.h.
#include "redis/WriterHealth.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>

#include "common/ThreadAnnotations.h"
#include "platform/PlatformLog.h"
#include "platform/ProcessStop.h"

namespace vyx_service {
namespace writerhealth {
namespace {

using Clock = std::chrono::steady_clock;

// A failure that lasts is summarised this often.
constexpr std::chrono::seconds kSummaryEvery(60);
// A writer whose last attempt ended longer ago than this (and the alert
// time) has paused (suspended on a slave): its next attempt starts a new
// outage instead of continuing the old one.
constexpr std::chrono::seconds kLeastIdleGap(5);

struct writerState {
    bool connected = false;           // the last outcome was a connection
    bool attempting = false;          // an attempt is in progress
    bool outage = false;              // trying since downSince without success
    bool errorLogged = false;         // this outage's ERROR line is written
    Clock::time_point downSince;      // start of the outage
    Clock::time_point lastEnd;        // end of the last attempt (or the loss)
    Clock::time_point nextSummary;    // when the next summary line is due
    unsigned long long failures = 0;  // failed attempts in this outage
    std::string reason;               // of the last failed attempt
    vyx_platform::CLogRepeatRun run;  // the writer's repeated lines while failing
};

struct registry {
    CMutex mutex;
    // Entries are never erased: a thread may point at an entry's run.
    std::map<std::string, std::unique_ptr<writerState>> writers GUARDED_BY(mutex);
    std::atomic<long long> alertAfterMs{10000};
};

registry& reg() {
    static registry* const r = new registry();  // reached until exit
    return *r;
}

writerState& stateOf(registry& r, const std::string& writer) REQUIRES(r.mutex) {
    std::unique_ptr<writerState>& s = r.writers[writer];
    if (!s) s = std::make_unique<writerState>();
    return *s;
}

Clock::duration idleGap() {
    return std::max<Clock::duration>(alertAfter(), kLeastIdleGap);
}

long long wholeSeconds(Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

void startOutage(writerState& s, Clock::time_point now) {
    s.outage = true;
    s.errorLogged = false;
    s.downSince = now;
    s.lastEnd = now;
    s.failures = 0;
}

enum class shown { connected, connecting, down, idle };

shown stateNow(const writerState& s, Clock::time_point now) {
    if (s.connected) return shown::connected;
    const bool trying = s.outage && (s.attempting || now - s.lastEnd <= idleGap());
    if (!trying) return shown::idle;
    return now - s.downSince >= alertAfter() ? shown::down : shown::connecting;
}

const char* nameOf(shown state) {
    switch (state) {
        case shown::connected:
            return "connected";
        case shown::connecting:
            return "connecting";
        case shown::down:
            return "down";
        case shown::idle:
            break;
    }
    return "idle";
}

}  // namespace

const std::vector<std::string>& knownWriters() {
    static const std::vector<std::string> writers = {"relay", "alarm", "event", "heartbeat",
                                                     "listener"};
    return writers;
}

void setAlertAfter(std::chrono::milliseconds after) {
    reg().alertAfterMs.store(std::max<long long>(after.count(), 1000));
}

std::chrono::milliseconds alertAfter() {
    return std::chrono::milliseconds(reg().alertAfterMs.load());
}

void attemptStarted(const std::string& writer) {
    if (writer.empty() || vyx_platform::processStopRequested()) return;
    registry& r = reg();
    CMutexLock lock(r.mutex);
    writerState& s = stateOf(r, writer);
    const Clock::time_point now = Clock::now();
    if (!s.outage) {
        startOutage(s, now);
    } else if (!s.attempting && now - s.lastEnd > idleGap()) {
        s.run.end();  // a new outage after a pause writes its lines again
        startOutage(s, now);
    }
    s.connected = false;
    s.attempting = true;
    // The lines of this attempt belong to this writer's run (another
    // writer's attempts may have used the thread before), from the first
    // attempt of the outage on: a later attempt that fails the same way
    // writes only what is new. A success ends the run (connected).
    s.run.begin();
    vyx_platform::setThreadRepeatRun(&s.run);
}

void attemptFailed(const std::string& writer, const std::string& reason) {
    if (writer.empty()) return;
    registry& r = reg();
    std::string line;
    writerState* state = nullptr;
    {
        CMutexLock lock(r.mutex);
        writerState& s = stateOf(r, writer);
        state = &s;
        const Clock::time_point now = Clock::now();
        s.attempting = false;
        // A stopping process refuses every attempt: not a Redis failure.
        if (vyx_platform::processStopRequested()) return;
        if (!s.outage) startOutage(s, now);
        s.lastEnd = now;
        ++s.failures;
        s.reason = reason;
        s.run.begin();
        const long long downS = wholeSeconds(now - s.downSince);
        if (!s.errorLogged && now - s.downSince >= alertAfter()) {
            s.errorLogged = true;
            s.nextSummary = now + kSummaryEvery;
            line = "redis写入线程" + writer + "已" + std::to_string(downS) +
                   "秒未能连接redis(失败" + std::to_string(s.failures) + "次), 原因: " + reason;
        } else if (s.errorLogged && now >= s.nextSummary) {
            s.nextSummary = now + kSummaryEvery;
            line = "redis写入线程" + writer + "仍未连接redis: 已" + std::to_string(downS) +
                   "秒, 失败" + std::to_string(s.failures) + "次, 省略重复日志" +
                   std::to_string(s.run.withheld()) + "行, 最近原因: " + reason;
        }
    }
    // The writer's own lines are never withheld (the summary repeats at its
    // call site every minute).
    vyx_platform::clearThreadRepeatRun(&state->run);
    if (!line.empty()) LOG_ERROR("%s", line.c_str());
    vyx_platform::setThreadRepeatRun(&state->run);
}

void connected(const std::string& writer, const std::string& server) {
    if (writer.empty()) return;
    registry& r = reg();
    std::string line;
    {
        CMutexLock lock(r.mutex);
        writerState& s = stateOf(r, writer);
        const Clock::time_point now = Clock::now();
        const bool report = s.outage && (s.errorLogged || s.run.withheld() != 0);
        const unsigned long long withheld = s.run.end();
        vyx_platform::clearThreadRepeatRun(&s.run);
        if (report) {
            line = "redis写入线程" + writer + "已连接redis " + server + " (断开" +
                   std::to_string(wholeSeconds(now - s.downSince)) + "秒, 失败" +
                   std::to_string(s.failures) + "次, 省略重复日志" + std::to_string(withheld) +
                   "行)";
        }
        s.connected = true;
        s.attempting = false;
        s.outage = false;
        s.errorLogged = false;
        s.failures = 0;
        s.reason.clear();
        s.lastEnd = now;
    }
    if (!line.empty()) LOG_INFO("%s", line.c_str());
}

void lost(const std::string& writer) {
    if (writer.empty()) return;
    registry& r = reg();
    CMutexLock lock(r.mutex);
    writerState& s = stateOf(r, writer);
    if (!s.connected) return;
    s.connected = false;
    startOutage(s, Clock::now());
}

void enterRun(const std::string& writer) {
    if (writer.empty()) return;
    registry& r = reg();
    CMutexLock lock(r.mutex);
    writerState& s = stateOf(r, writer);
    if (s.connected) return;
    const Clock::time_point now = Clock::now();
    if (s.outage && !s.attempting && now - s.lastEnd > idleGap()) {
        // The writer paused (a slave's): what its attempts wrote before is
        // written again in the outage that begins now.
        s.run.end();
        startOutage(s, now);
    }
    s.run.begin();
    vyx_platform::setThreadRepeatRun(&s.run);
}

std::string statesJson() {
    registry& r = reg();
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    const Clock::time_point now = Clock::now();
    w.StartObject();
    CMutexLock lock(r.mutex);
    std::vector<std::string> names = knownWriters();
    for (const auto& entry : r.writers) {
        if (std::find(names.begin(), names.end(), entry.first) == names.end())
            names.push_back(entry.first);
    }
    for (const std::string& name : names) {
        w.Key(name.c_str(), static_cast<rapidjson::SizeType>(name.size()));
        w.StartObject();
        const auto it = r.writers.find(name);
        const shown state = it == r.writers.end() ? shown::idle : stateNow(*it->second, now);
        w.Key("state");
        w.String(nameOf(state));
        if (state == shown::connecting || state == shown::down) {
            const writerState& s = *it->second;
            w.Key("down_s");
            w.Int64(wholeSeconds(now - s.downSince));
            w.Key("failures");
            w.Uint64(s.failures);
            w.Key("reason");
            w.String(s.reason.c_str(), static_cast<rapidjson::SizeType>(s.reason.size()));
        }
        w.EndObject();
    }
    w.EndObject();
    return std::string(buf.GetString(), buf.GetSize());
}

bool healthy(std::string& summary) {
    registry& r = reg();
    const Clock::time_point now = Clock::now();
    std::string down;
    std::string up;
    CMutexLock lock(r.mutex);
    for (const auto& entry : r.writers) {
        const writerState& s = *entry.second;
        const shown state = stateNow(s, now);
        if (state == shown::down) {
            if (!down.empty()) down += "; ";
            down += entry.first + " without Redis for " +
                    std::to_string(wholeSeconds(now - s.downSince)) + " s (" + s.reason + ")";
        } else if (state == shown::connected) {
            if (!up.empty()) up += ",";
            up += entry.first;
        }
    }
    if (!down.empty()) {
        summary = "unhealthy: " + down;
        return false;
    }
    summary = "healthy: no writer without Redis for " + std::to_string(wholeSeconds(alertAfter())) +
              " s; connected: " + (up.empty() ? std::string("none") : up);
    return true;
}

void resetForTest() {
    registry& r = reg();
    CMutexLock lock(r.mutex);
    // Entries stay (threads may still point at their runs); their state goes.
    for (auto& entry : r.writers) {
        writerState& s = *entry.second;
        vyx_platform::clearThreadRepeatRun(&s.run);
        s.run.end();
        s.connected = s.attempting = s.outage = s.errorLogged = false;
        s.failures = 0;
        s.reason.clear();
    }
}

}  // namespace writerhealth
}  // namespace vyx_service
