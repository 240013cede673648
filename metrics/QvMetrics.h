// Service metrics: counters and gauges that show whether values flow, in
// the Prometheus text format on an optional HTTP listen address
// (qorvane.xml section "metrics", key "listen", e.g. 127.0.0.1:9464).
//
// The workers report through one-line calls; nothing here blocks or fails:
//
//   metrics::valuesWritten(values.size());          // after a committed batch
//   metrics::redisConnected("relay", true);         // per writer
//   metrics::addSampled("qorvane_alarms_held", "...", metrics::sampledKind::gauge,
//                       [weak] { auto a = weak.lock(); return a ? a->almCount() : 0.0; });
//
// Counting always happens (a few atomic operations); only the exposition
// depends on startExposer. A call with an empty writer name records
// nothing (throw-away probe connections).
//
// Every function is safe from any thread.
#ifndef QORVANE_METRICS_QVMETRICS_H
#define QORVANE_METRICS_QVMETRICS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vyx_service {
namespace metrics {

// qorvane_redis_connected{writer}: 1 while the writer's connection is up.
void redisConnected(const std::string& writer, bool up);
// The connection state of every named writer reported so far, as one JSON
// object: {"alarm":true,"relay":false,...}.
std::string connectionStatesJson();
// qorvane_redis_connects_total{writer}: successful (re)connections.
void redisConnect(const std::string& writer);
// qorvane_redis_write_failures_total{writer}: failed commands or batches.
void redisWriteFailed(const std::string& writer);
// qorvane_redis_last_write_timestamp_seconds{writer}: Unix time of the last
// successful command or batch.
void redisWriteSucceeded(const std::string& writer);
// qorvane_values_written_total += values; qorvane_packages_written_total += 1.
void valuesWritten(uint64_t values);
// qorvane_full_rewrites_total{writer,reason}: full lists rewritten. The
// reason is "start" for the writer's first rewrite since the process
// started, "audit" for the first rewrite after its audit found a difference
// (auditRepair), else "failure" (a lost connection, a failed write, a new
// write generation). Also counts one write in qorvane_alarms_written_total
// or qorvane_events_written_total (writers "alarm", "event").
void fullRewrite(const std::string& writer);
// qorvane_alarms_written_total / qorvane_events_written_total (writer
// "alarm" / "event"): one change (an add, confirm, delete or release batch)
// written as one transaction.
void mirrorChangeWritten(const std::string& writer);
// Creates every series of the given writers at 0 (connection state,
// connects, write failures, last write; the full rewrites of "alarm" and
// "event" by reason), so that they exist before the first event. Series
// already reported keep their values.
void declareWriters(const std::vector<std::string>& writers);
// qorvane_build_info{version} 1.
void declareBuild(const std::string& version);
// qorvane_audit_repairs_total{writer} and
// qorvane_last_verified_timestamp_seconds{writer}: both series at 0, so that
// they exist before the first audit.
void declareAudit(const std::string& writer);
// qorvane_audit_repairs_total{writer}: the audit found Redis different from
// the platform and repaired it.
void auditRepair(const std::string& writer);
// qorvane_last_verified_timestamp_seconds{writer}: Unix time of the last
// audit that found Redis equal to the platform.
void auditVerified(const std::string& writer);
// qorvane_node_role{role="master"|"slave"}: the last redundancy switch.
void setRole(bool master, bool slave);

enum class sampledKind { counter, gauge };
// A metric whose value is read at each scrape (sizes, counters kept
// elsewhere). A second registration under the same name replaces the first.
void addSampled(const std::string& name, const std::string& help, sampledKind kind,
                std::function<double()> sample);
// Drops every sampled metric (before what they read goes away).
void clearSampled();

// The current exposition text, as a scrape would get it.
std::string renderText();

// Serves GET /metrics on `listen` ("host:port"): the metrics above, the
// sampled ones and the process's own (qorvane_process_cpu_seconds_total,
// _resident_memory_bytes, _open_fds, _max_fds, _start_time_seconds; read
// from /proc at each scrape). 0 on success; 1 with the reason in `error`
// (bad address, port in use). Harmless twice.
int startExposer(const std::string& listen, std::string& error);
// Stops serving; harmless when not started.
void stopExposer();

}  // namespace metrics
}  // namespace vyx_service

#endif  // QORVANE_METRICS_QVMETRICS_H
