// Whether the metrics server of this build can listen where qorvane.xml
// metrics/listen says. The address itself is checked by readMetricsListen;
// this adds what the embedded HTTP server supports: a build without IPv6
// support cannot listen on an IPv6 address, and a start would fail.
//
//   std::string why;
//   if (checkMetricsListenSupport(listen, why) != 0)
//       problems.push_back(path + ": metrics/listen: " + why);
#ifndef QORVANE_APP_METRICSLISTENSUPPORT_H
#define QORVANE_APP_METRICSLISTENSUPPORT_H

#include <string>

namespace vyx_service {

// 0 when `listen` (a value readMetricsListen accepted, "" = metrics off) can
// be served; 1 with the reason in `why` otherwise.
int checkMetricsListenSupport(const std::string& listen, std::string& why);

}  // namespace vyx_service

#endif  // QORVANE_APP_METRICSLISTENSUPPORT_H
