#include "metrics/QvMetrics.h"

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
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
        std::function<double()> sample;
    };

    void set(const std::string& name, entry e) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_mapEntries[name] = std::move(e);
    }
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

// The process's metrics. Never destroyed: workers may report until exit.
struct state {
    std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
    std::shared_ptr<CSampled> sampled = std::make_shared<CSampled>();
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
            .Help("Full alarm or event lists rewritten into Redis after a failure")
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

    std::mutex exposerMutex;
    std::unique_ptr<prometheus::Exposer> exposer;  // guarded by exposerMutex

    state() {
        role.Add({{"role", "master"}}).Set(0);
        role.Add({{"role", "slave"}}).Set(0);
    }
};

state& st() {
    static state* const s = new state();
    return *s;
}

double unixSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void redisConnected(const std::string& writer, bool up) {
    if (writer.empty()) return;
    st().connected.Add({{"writer", writer}}).Set(up ? 1 : 0);
    std::lock_guard<std::mutex> lock(st().statesMutex);
    st().states[writer] = up;
}

std::string connectionStatesJson() {
    std::lock_guard<std::mutex> lock(st().statesMutex);
    std::string out = "{";
    for (const auto& s : st().states) {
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

void redisWriteSucceeded(const std::string& writer) {
    if (writer.empty()) return;
    st().lastWrite.Add({{"writer", writer}}).Set(unixSeconds());
}

void valuesWritten(uint64_t values) {
    st().values.Increment(static_cast<double>(values));
    st().packages.Increment();
}

void fullRewrite(const std::string& writer) {
    if (writer.empty()) return;
    st().rewrites.Add({{"writer", writer}}).Increment();
}

void declareAudit(const std::string& writer) {
    if (writer.empty()) return;
    st().auditRepairs.Add({{"writer", writer}});
    st().lastVerified.Add({{"writer", writer}});
}

void auditRepair(const std::string& writer) {
    if (writer.empty()) return;
    st().auditRepairs.Add({{"writer", writer}}).Increment();
}

void auditVerified(const std::string& writer) {
    if (writer.empty()) return;
    st().lastVerified.Add({{"writer", writer}}).Set(unixSeconds());
}

void setRole(bool master, bool slave) {
    st().role.Add({{"role", "master"}}).Set(master ? 1 : 0);
    st().role.Add({{"role", "slave"}}).Set(slave ? 1 : 0);
}

void addSampled(const std::string& name, const std::string& help, sampledKind kind,
                std::function<double()> sample) {
    st().sampled->set(name, {help, kind, std::move(sample)});
}

void clearSampled() {
    st().sampled->clear();
}

std::string renderText() {
    std::vector<prometheus::MetricFamily> families = st().registry->Collect();
    std::vector<prometheus::MetricFamily> sampled = st().sampled->Collect();
    families.insert(families.end(), sampled.begin(), sampled.end());
    return prometheus::TextSerializer().Serialize(families);
}

int startExposer(const std::string& listen, std::string& error) {
    state& s = st();
    std::lock_guard<std::mutex> lock(s.exposerMutex);
    if (s.exposer) return 0;
    try {
        auto exposer = std::make_unique<prometheus::Exposer>(listen, 2);
        exposer->RegisterCollectable(s.registry);
        exposer->RegisterCollectable(s.sampled);
        s.exposer = std::move(exposer);
    } catch (const std::exception& e) {
        error = e.what();
        return 1;
    }
    return 0;
}

void stopExposer() {
    std::unique_ptr<prometheus::Exposer> exposer;
    {
        state& s = st();
        std::lock_guard<std::mutex> lock(s.exposerMutex);
        exposer = std::move(s.exposer);
    }
}

}  // namespace metrics
}  // namespace vyx_service
