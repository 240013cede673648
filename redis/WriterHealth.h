// WriterHealth: whether each Redis writer of the process reaches Redis, for
// the log, the control socket's status and health requests and monitoring.
//
// The Redis client of a writer (CRedisConMng, named by setMetricsWriter or
// setHealthWriter) reports every connection attempt and its outcome:
//
//   writerhealth::attemptStarted("relay");
//   writerhealth::attemptFailed("relay", "127.0.0.1:6379: Connection refused");
//   writerhealth::connected("relay", "127.0.0.1:6379");
//   writerhealth::lost("relay");
//
// A writer that has not reached Redis for the alert time (default 10 s)
// since it began trying (at start, after a loss, or after a pause such as a
// slave's) logs one ERROR line with the last reason, then one ERROR summary
// a minute while it keeps failing, and one INFO line when it connects again.
// Its attempts keep their own pace; only the log changes. From the first
// attempt of an outage on, a line its attempts repeat (the same call site)
// is written once and then withheld on its thread (see
// vyx_platform::CLogRepeatRun) and counted in those lines.
//
// Nothing is reported while the process stops. Every function is safe from
// any thread; the registry lives until the process exits.
#ifndef QORVANE_REDIS_WRITERHEALTH_H
#define QORVANE_REDIS_WRITERHEALTH_H

#include <chrono>
#include <string>
#include <vector>

namespace vyx_service {
namespace writerhealth {

// The writers of the service, in the order status lists them.
const std::vector<std::string>& knownWriters();

// How long a writer may stay without Redis before it is reported (ERROR
// line, status, health). Default 10 s; values below 1 s are taken as 1 s.
void setAlertAfter(std::chrono::milliseconds after);
std::chrono::milliseconds alertAfter();

void attemptStarted(const std::string& writer);
// `reason` names the server and what failed (errno text, hiredis error
// text or the server's error reply).
void attemptFailed(const std::string& writer, const std::string& reason);
void connected(const std::string& writer, const std::string& server);
void lost(const std::string& writer);
// Called by an owner just before it logs and starts a connection attempt
// (nothing while the writer is connected): makes the writer's run of
// withheld lines the calling thread's, so that the lines the owner writes
// before each attempt are withheld like the attempt's own when repeated.
void enterRun(const std::string& writer);

// Each writer's state as one JSON object:
// {"relay":{"state":"down","down_s":12,"failures":11,"reason":"..."},...}
// state: "connected"; "connecting" (trying, not yet for the alert time);
// "down" (trying and failing for the alert time or longer); "idle" (not
// trying: not started, suspended on a slave).
std::string statesJson();
// true when no writer is "down"; `summary` is one line saying so or naming
// each writer that is down, for how long and why.
bool healthy(std::string& summary);

// Forgets every writer (tests).
void resetForTest();

}  // namespace writerhealth
}  // namespace vyx_service

#endif  // QORVANE_REDIS_WRITERHEALTH_H
