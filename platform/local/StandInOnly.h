// Included first by every header of the platform stand-in (platform/local).
// The service's libraries see only the platform's interface (platform/*.h)
// and link qv_platform_api; the stand-in defines QORVANE_PLATFORM_STANDIN for
// what links it (the executables, tests, benchmarks and fuzzers), so service
// code that reaches for the stand-in's own classes fails to compile.
#ifndef QORVANE_PLATFORM_LOCAL_STANDINONLY_H
#define QORVANE_PLATFORM_LOCAL_STANDINONLY_H

#ifndef QORVANE_PLATFORM_STANDIN
#error "platform stand-in: service code includes only platform/*.h"
#endif

#endif  // QORVANE_PLATFORM_LOCAL_STANDINONLY_H
