// Facts the service adds to its process's status report (the process
// manager's "status" request), e.g. the state of its Redis connections:
//
//   vyx_platform::setServiceStatus("redis", [] { return std::string("{\"relay\":true}"); });
//
// The function is called on the reporting thread at each request and must
// return one JSON value as text; it is dropped by clearServiceStatus.
#ifndef QORVANE_PLATFORM_SERVICESTATUS_H
#define QORVANE_PLATFORM_SERVICESTATUS_H

#include <functional>
#include <string>

namespace vyx_platform {

// Adds (or replaces) the member `name` of the status report.
void setServiceStatus(const std::string& name, std::function<std::string()> jsonValue);
// Removes every member added by setServiceStatus and the health check
// (before what they read goes).
void clearServiceStatus();

// The service's health check, answered to the process manager's "health"
// request: true when healthy, with one line saying why in `summary`. Called
// on the reporting thread at each request. Without one the service counts
// as healthy while it runs.
void setServiceHealth(std::function<bool(std::string& summary)> check);

}  // namespace vyx_platform

#endif  // QORVANE_PLATFORM_SERVICESTATUS_H
