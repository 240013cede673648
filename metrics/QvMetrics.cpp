/*
 * Keeps the service's metrics and serves them as Prometheus text over HTTP. Reports from the
 * writers update counters and gauges in one process-wide state, created on first use, while
 * sampled values and process figures are read at the moment of a scrape. renderText joins these
 * three sources, and serveMetrics sends the result from a civetweb thread. declareWriters and
 * declareAudit create series ahead of the first report, so that they show as 0 and are not
 * missing. The sampler table, connection map, rewrite bookkeeping and server handle each have
 * their own mutex.
 */
#include "metrics/QvMetrics.h"

#include <civetweb.h>
#include <dirent.h>
#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

namespace vyx_service {
namespace metrics {
namespace {

// Metrics read from elsewhere at each scrape.
class CSampled : public prometheus::Collectable {
  public:
    struct entry {
        std::string help;
        sampledKind kind;
        // Called at each scrape on the scraping thread, so it must tolerate running on a thread
        // other than the one that registered it.
        std::function<double()> sample;
    };

    // Setting a name again replaces its entry, so the map yields one family per name.
    void set(const std::string& name, entry e) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_mapEntries[name] = std::move(e);
    }
    // Shares the mutex with Collect and so waits for a collection in progress; once it returns, no
    // removed function is still running.
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_mapEntries.clear();
    }
    std::vector<prometheus::MetricFamily> Collect() const override {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<prometheus::MetricFamily> out;
        for (const auto& e : m_mapEntries) {
            prometheus::MetricFamily family;
            family.name = e.first;
            family.help = e.second.help;
            prometheus::ClientMetric metric;
            // Runs with m_mutex held. A sample function must not call addSampled, clearSampled or
            // renderText, which would lock the same non-recursive mutex again, and a slow one
            // holds up other scrapes and registrations.
            const double value = e.second.sample();
            if (e.second.kind == sampledKind::counter) {
                family.type = prometheus::MetricType::Counter;
                metric.counter.value = value;
            } else {
                family.type = prometheus::MetricType::Gauge;
                metric.gauge.value = value;
            }
            family.metric.push_back(metric);
            out.push_back(std::move(family));
        }
        return out;
    }

  private:
    mutable std::mutex m_mutex;
    std::map<std::string, entry> m_mapEntries;  // guarded by m_mutex
};

// The process's own resources, read from /proc at each scrape.
class CProcessMetrics : public prometheus::Collectable {
  public:
    std::vector<prometheus::MetricFamily> Collect() const override {
        std::vector<prometheus::MetricFamily> out;
        const long ticks = ::sysconf(_SC_CLK_TCK);
        const long page = ::sysconf(_SC_PAGESIZE);
        // /proc/self/stat: the fields after the command name's ")".
        std::ifstream statFile("/proc/self/stat");
        const std::string stat((std::istreambuf_iterator<char>(statFile)),
                               std::istreambuf_iterator<char>());
        // The command name may itself contain spaces or ")", so the last ")" is the one that ends
        // it.
        const size_t close = stat.rfind(')');
        if (close != std::string::npos && ticks > 0) {
            // Skips the ")" and the space after it, so that the first word read is the state.
            std::istringstream fields(stat.substr(close + 2));
            std::vector<std::string> f;
            for (std::string w; fields >> w;)
                f.push_back(w);
            // f[0] is field 3 (state): utime 14, stime 15, starttime 22, rss 24.
            if (f.size() > 21) {
                // f[n] holds field n + 3, and both times are in clock ticks. At 100 ticks per
                // second, utime 250 and stime 50 give (250 + 50) / 100 = 3 seconds.
                const double cpu =
                    (std::strtod(f[11].c_str(), nullptr) + std::strtod(f[12].c_str(), nullptr)) /
                    static_cast<double>(ticks);
                add(out, "qorvane_process_cpu_seconds_total",
                    "User and system CPU time the process has used, in seconds",
                    prometheus::MetricType::Counter, cpu);
                // The resident size is counted in pages: 2000 pages of 4096 bytes are reported as
                // 8192000.
                add(out, "qorvane_process_resident_memory_bytes", "Resident memory of the process",
                    prometheus::MetricType::Gauge,
                    std::strtod(f[21].c_str(), nullptr) * static_cast<double>(page));
                // The start time is given in ticks since boot, so it needs the boot time to become
                // Unix time: boot 1650000000 and 12345 ticks at 100 per second give 1650000123.45.
                // Without a boot time the family is left out, since a value near 0 would read as a
                // start in 1970.
                const double boot = bootTime();
                if (boot > 0) {
                    add(out, "qorvane_process_start_time_seconds",
                        "Unix time the process started, in seconds", prometheus::MetricType::Gauge,
                        boot + std::strtod(f[19].c_str(), nullptr) / static_cast<double>(ticks));
                }
            }
        }
        add(out, "qorvane_process_open_fds", "Open file descriptors of the process",
            prometheus::MetricType::Gauge, static_cast<double>(openFds()));
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            add(out, "qorvane_process_max_fds", "Limit of open file descriptors of the process",
                prometheus::MetricType::Gauge, static_cast<double>(limit.rlim_cur));
        }
        return out;
    }

  private:
    static void add(std::vector<prometheus::MetricFamily>& out, const char* name, const char* help,
                    prometheus::MetricType type, double value) {
        prometheus::MetricFamily family;
        family.name = name;
        family.help = help;
        family.type = type;
        prometheus::ClientMetric metric;
        // The value must go into the member that matches the type, because the serializer picks
        // the member to print by the family's type.
        if (type == prometheus::MetricType::Counter) {
            metric.counter.value = value;
        } else {
            metric.gauge.value = value;
        }
        family.metric.push_back(metric);
        out.push_back(std::move(family));
    }
    // Unix time of the boot ("btime" of /proc/stat); 0 when unknown.
    static double bootTime() {
        std::ifstream in("/proc/stat");
        for (std::string line; std::getline(in, line);) {
            if (line.compare(0, 6, "btime ") == 0) return std::strtod(line.c_str() + 6, nullptr);
        }
        return 0;
    }
    static int openFds() {
        DIR* dir = ::opendir("/proc/self/fd");
        if (dir == nullptr) return 0;
        int count = 0;
        while (const dirent* e = ::readdir(dir)) {
            // Skips "." and ".."; the other names are descriptor numbers.
            if (e->d_name[0] != '.') ++count;
        }
        ::closedir(dir);
        // opendir holds a descriptor of its own while the directory is read, and that one is
        // listed too: 7 names mean 6 descriptors.
        return count - 1;  // the directory's own descriptor
    }
};

// The process's metrics. Never destroyed: workers may report until exit.
struct state {
    // Must stay ahead of the family references: members are initialised in declaration order, and
    // each family below registers itself here. The registry owns the families, so the references
    // hold as long as it lives.
    std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
    std::shared_ptr<CSampled> sampled = std::make_shared<CSampled>();
    std::shared_ptr<CProcessMetrics> process = std::make_shared<CProcessMetrics>();
    prometheus::Family<prometheus::Gauge>& connected =
        prometheus::BuildGauge()
            .Name("qorvane_redis_connected")
            .Help("1 while the writer's Redis connection is up")
            .Register(*registry);
    prometheus::Family<prometheus::Counter>& connects =
        prometheus::BuildCounter()
            .Name("qorvane_redis_connects_total")
            .Help("Successful Redis (re)connections of the writer")
            .Register(*registry);
    prometheus::Family<prometheus::Counter>& writeFailures =
        prometheus::BuildCounter()
            .Name("qorvane_redis_write_failures_total")
            .Help("Redis commands or batches of the writer that failed")
            .Register(*registry);
    prometheus::Family<prometheus::Gauge>& lastWrite =
        prometheus::BuildGauge()
            .Name("qorvane_redis_last_write_timestamp_seconds")
            .Help("Unix time of the writer's last successful Redis command or batch")
            .Register(*registry);
    prometheus::Family<prometheus::Counter>& rewrites =
        prometheus::BuildCounter()
            .Name("qorvane_full_rewrites_total")
            .Help(
                "Full alarm or event lists rewritten into Redis, by reason: start (the writer's "
                "first since the process started), failure, audit")
            .Register(*registry);
    // Add({}) creates the single unlabelled counter at once, so it is exported as 0 before
    // anything is written and can be incremented without a label lookup.
    prometheus::Counter& alarmsWritten =
        prometheus::BuildCounter()
            .Name("qorvane_alarms_written_total")
            .Help("Alarm changes and full alarm lists written into Redis (one per transaction)")
            .Register(*registry)
            .Add({});
    prometheus::Counter& eventsWritten =
        prometheus::BuildCounter()
            .Name("qorvane_events_written_total")
            .Help("Event changes and full event lists written into Redis (one per transaction)")
            .Register(*registry)
            .Add({});
    prometheus::Family<prometheus::Gauge>& buildInfo =
        prometheus::BuildGauge()
            .Name("qorvane_build_info")
            .Help("1, labelled with the version of the running qorvane")
            .Register(*registry);
    prometheus::Family<prometheus::Counter>& auditRepairs =
        prometheus::BuildCounter()
            .Name("qorvane_audit_repairs_total")
            .Help(
                "Differences between Redis and the platform that the writer's audit found "
                "and repaired")
            .Register(*registry);
    prometheus::Family<prometheus::Gauge>& lastVerified =
        prometheus::BuildGauge()
            .Name("qorvane_last_verified_timestamp_seconds")
            .Help("Unix time of the writer's last audit that found Redis equal to the platform")
            .Register(*registry);
    prometheus::Counter& values = prometheus::BuildCounter()
                                      .Name("qorvane_values_written_total")
                                      .Help("Point values written into Redis")
                                      .Register(*registry)
                                      .Add({});
    prometheus::Counter& packages =
        prometheus::BuildCounter()
            .Name("qorvane_packages_written_total")
            .Help("Value packages written into Redis (one transaction each)")
            .Register(*registry)
            .Add({});
    prometheus::Family<prometheus::Gauge>& role =
        prometheus::BuildGauge()
            .Name("qorvane_node_role")
            .Help("1 for the role the node has since the last redundancy switch")
            .Register(*registry);

    std::mutex statesMutex;
    std::map<std::string, bool> states;  // writer -> connected; guarded by statesMutex

    std::mutex rewritesMutex;
    std::set<std::string> rewritten;     // writers with a rewrite since start; rewritesMutex
    // An entry lasts from auditRepair to the writer's next fullRewrite, which uses it to choose
    // the reason and then removes it.
    std::set<std::string> auditPending;  // writers whose audit asked for one; rewritesMutex

    std::mutex exposerMutex;
    mg_context* exposer = nullptr;  // the HTTP server; guarded by exposerMutex

    // Creates both role series at 0, so neither is missing before the first setRole.
    state() {
        role.Add({{"role", "master"}}).Set(0);
        role.Add({{"role", "slave"}}).Set(0);
    }
};

state& st() {
    // Initialisation of a local static is thread-safe, so the first callers may arrive together
    // and still share one state.
    static state* const s = new state();
    return *s;
}

// Wall-clock time with its fraction, as the timestamp gauges need; a clock adjustment can make it
// go backwards.
double unixSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Records the state twice: in the gauge for scrapes and in the map for connectionStatesJson. Add
// returns the existing gauge when the labels are already known, so repeated calls update one
// series.
void redisConnected(const std::string& writer, bool up) {
    if (writer.empty()) return;
    st().connected.Add({{"writer", writer}}).Set(up ? 1 : 0);
    std::lock_guard<std::mutex> lock(st().statesMutex);
    st().states[writer] = up;
}

// Lists the writers in name order, as the map keeps them, for example
// {"alarm":true,"event":false}; with no writer known it gives {}.
std::string connectionStatesJson() {
    std::lock_guard<std::mutex> lock(st().statesMutex);
    std::string out = "{";
    for (const auto& s : st().states) {
        // A length above 1 means that something already follows the opening brace.
        if (out.size() > 1) out += ",";
        // Writer names are fixed words of this program: no escaping needed.
        out += "\"" + s.first + "\":" + (s.second ? "true" : "false");
    }
    return out + "}";
}

void redisConnect(const std::string& writer) {
    if (writer.empty()) return;
    st().connects.Add({{"writer", writer}}).Increment();
}

void redisWriteFailed(const std::string& writer) {
    if (writer.empty()) return;
    st().writeFailures.Add({{"writer", writer}}).Increment();
}

// Sets only the time of the last success; it neither counts writes nor touches the connection
// state.
void redisWriteSucceeded(const std::string& writer) {
    if (writer.empty()) return;
    st().lastWrite.Add({{"writer", writer}}).Set(unixSeconds());
}

// To be called once per package: a package of 250 values adds 250 to the values and 1 to the
// packages.
void valuesWritten(uint64_t values) {
    st().values.Increment(static_cast<double>(values));
    st().packages.Increment();
}

// Works out the reason itself from what was reported before. For one writer, the first call counts
// as start; a call after auditRepair counts as audit; a later call with no new auditRepair counts
// as failure.
void fullRewrite(const std::string& writer) {
    if (writer.empty()) return;
    state& s = st();
    const char* reason = "failure";
    {
        std::lock_guard<std::mutex> lock(s.rewritesMutex);
        // insert reports true only the first time a writer is seen, so start outranks a pending
        // audit.
        if (s.rewritten.insert(writer).second) {
            reason = "start";
        } else if (s.auditPending.count(writer) != 0) {
            reason = "audit";
        }
        // Cleared whatever the reason was, so that one audit request cannot label a second
        // rewrite.
        s.auditPending.erase(writer);
    }
    s.rewrites.Add({{"writer", writer}, {"reason", reason}}).Increment();
    // A full rewrite also counts as a written change, so the caller must not report it through
    // mirrorChangeWritten as well.
    mirrorChangeWritten(writer);
}

// Names other than "alarm" and "event" are ignored, which lets fullRewrite pass its writer on
// unchecked.
void mirrorChangeWritten(const std::string& writer) {
    if (writer == "alarm") {
        st().alarmsWritten.Increment();
    } else if (writer == "event") {
        st().eventsWritten.Increment();
    }
}

void declareWriters(const std::vector<std::string>& writers) {
    state& s = st();
    for (const std::string& writer : writers) {
        if (writer.empty()) continue;
        const prometheus::Labels labels{{"writer", writer}};
        s.connected.Add(labels);
        s.connects.Add(labels);
        s.writeFailures.Add(labels);
        s.lastWrite.Add(labels);
        // Only these two writers get rewrite series, one for each reason that fullRewrite can
        // choose.
        if (writer == "alarm" || writer == "event") {
            for (const char* reason : {"start", "failure", "audit"})
                s.rewrites.Add({{"writer", writer}, {"reason", reason}});
        }
        std::lock_guard<std::mutex> lock(s.statesMutex);
        // emplace keeps an existing entry, so a connection reported before the declaration is not
        // reset to false.
        s.states.emplace(writer, false);
    }
}

// Meant for one version per process: a call with another version adds a second series and leaves
// the first at 1.
void declareBuild(const std::string& version) {
    st().buildInfo.Add({{"version", version}}).Set(1);
}

// Kept apart from declareWriters so that audit series appear only for writers declared here. The
// last-verified gauge reads 0 until auditVerified is called.
void declareAudit(const std::string& writer) {
    if (writer.empty()) return;
    st().auditRepairs.Add({{"writer", writer}});
    st().lastVerified.Add({{"writer", writer}});
}

// Must come before the fullRewrite that carries out the repair; otherwise that rewrite is counted
// as failure and the mark stays for the next one.
void auditRepair(const std::string& writer) {
    if (writer.empty()) return;
    {
        std::lock_guard<std::mutex> lock(st().rewritesMutex);
        st().auditPending.insert(writer);
    }
    st().auditRepairs.Add({{"writer", writer}}).Increment();
}

void auditVerified(const std::string& writer) {
    if (writer.empty()) return;
    st().lastVerified.Add({{"writer", writer}}).Set(unixSeconds());
}

// Sets both series on each call, so the role given up drops to 0 and does not linger at 1.
void setRole(bool master, bool slave) {
    st().role.Add({{"role", "master"}}).Set(master ? 1 : 0);
    st().role.Add({{"role", "slave"}}).Set(slave ? 1 : 0);
}

// The name must differ from those of the registry and the process metrics, because renderText
// joins the families without merging equal names.
void addSampled(const std::string& name, const std::string& help, sampledKind kind,
                std::function<double()> sample) {
    st().sampled->set(name, {help, kind, std::move(sample)});
}

// Call it before anything the sample functions refer to is destroyed; a scrape after it can no
// longer reach them.
void clearSampled() {
    st().sampled->clear();
}

// Each source is collected under its own locking, one after the other, so the text is not one
// atomic snapshot: a counter may move while the others are read.
std::string renderText() {
    std::vector<prometheus::MetricFamily> families = st().registry->Collect();
    std::vector<prometheus::MetricFamily> sampled = st().sampled->Collect();
    families.insert(families.end(), sampled.begin(), sampled.end());
    std::vector<prometheus::MetricFamily> process = st().process->Collect();
    families.insert(families.end(), process.begin(), process.end());
    return prometheus::TextSerializer().Serialize(families);
}

namespace {

// The last message civetweb logged on this thread while starting.
std::string& startError() {
    // One string per thread, so the log callback can add to it and startExposer can read it
    // without a lock.
    thread_local std::string message;
    return message;
}

// GET /metrics: the exposition text. Only the service's own metrics are
// served (no metrics about the HTTP server itself).
int serveMetrics(mg_connection* conn, void* /*cbdata*/) {
    // Any method but GET, HEAD included, is answered with 405 and an empty body.
    const mg_request_info* request = mg_get_request_info(conn);
    if (request == nullptr || std::strcmp(request->request_method, "GET") != 0) {
        mg_printf(conn,
                  "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\nContent-Length: 0\r\n"
                  "Connection: close\r\n\r\n");
        return 405;
    }
    // Rendered in full first, because Content-Length has to go out ahead of the body.
    const std::string body = renderText();
    mg_printf(conn,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
              "Content-Length: %zu\r\nConnection: close\r\n\r\n",
              body.size());
    mg_write(conn, body.data(), body.size());
    // A non-zero result tells civetweb that the request has been handled; 0 would make it go on
    // with its own processing.
    return 200;
}

}  // namespace

// Returns 0 when the server runs and 1 when it could not start; error is written only in the
// second case.
int startExposer(const std::string& listen, std::string& error) {
    state& s = st();
    std::lock_guard<std::mutex> lock(s.exposerMutex);
    // A server already running is kept and counts as success, even if listen names another
    // address.
    if (s.exposer != nullptr) return 0;
    // As a local static, the library initialisation runs once per process, however often the
    // server is stopped and started.
    static const unsigned initialised = mg_init_library(0);
    (void)initialised;
    // Name and value pairs ended by a null pointer. With two worker threads, two scrapes can run
    // at the same time.
    const char* options[] = {"listening_ports", listen.c_str(), "num_threads", "2", nullptr};
    // civetweb says why it cannot start through its log callback, on this
    // thread, before mg_start returns.
    mg_callbacks callbacks{};
    callbacks.log_message = [](const mg_connection*, const char* message) {
        std::string& text = startError();
        // civetweb may log more than one message for a failed start; they are joined with "; ".
        if (!text.empty()) text += "; ";
        text += message != nullptr ? message : "";
        // Non-zero marks the message as dealt with, so civetweb does not log it itself.
        return 1;
    };
    // Drops what an earlier attempt on this thread left, so that error describes this one only.
    startError().clear();
    mg_context* ctx = mg_start(&callbacks, nullptr, options);
    if (ctx == nullptr) {
        error = "cannot listen on " + listen +
                (startError().empty() ? std::string() : ": " + startError());
        return 1;
    }
    mg_set_request_handler(ctx, "/metrics", serveMetrics, nullptr);
    s.exposer = ctx;
    return 0;
}

// Does nothing when no server runs, so it can be called repeatedly.
void stopExposer() {
    mg_context* ctx = nullptr;
    {
        state& s = st();
        std::lock_guard<std::mutex> lock(s.exposerMutex);
        ctx = s.exposer;
        // Taking the handle out under the lock ensures that of two concurrent calls only one stops
        // the server. mg_stop then runs without the lock, as it waits for the server's threads to
        // end.
        s.exposer = nullptr;
    }
    if (ctx != nullptr) mg_stop(ctx);
}

}  // namespace metrics
}  // namespace vyx_service
