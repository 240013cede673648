// sampleValue: one sample of a scraped Prometheus text, for the e2e tests
// that read the service's /metrics.
//
//   const double up = sampleValue(httpGet(port, "/metrics"),
//   "qorvane_redis_connected{writer=\"relay\"}");
#ifndef QORVANE_TESTS_SUPPORT_METRICSTEXT_H
#define QORVANE_TESTS_SUPPORT_METRICSTEXT_H

#include <sstream>
#include <string>

namespace qorvane_test {

// The value of one sample ("name" or "name{labels}"), -1 when absent.
inline double sampleValue(const std::string& text, const std::string& sample) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(sample + " ", 0) == 0) return std::stod(line.substr(sample.size() + 1));
    }
    return -1;
}

}  // namespace qorvane_test

#endif  // QORVANE_TESTS_SUPPORT_METRICSTEXT_H
