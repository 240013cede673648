/*
 * Refuses a bracketed address such as "[::1]:9464" when the linked civetweb has no IPv6; metrics
 * switched off or an IPv4 address passes without asking the library.
 */
#include "app/MetricsListenSupport.h"

#include <civetweb.h>

namespace vyx_service {

int checkMetricsListenSupport(const std::string& listen, std::string& why) {
    // civetweb's feature bit 8: IPv6 listening sockets.
    const unsigned kIpv6Feature = 8;
    // The empty test comes first because front() on an empty string is undefined.
    if (!listen.empty() && listen.front() == '[' && mg_check_feature(kIpv6Feature) == 0) {
        why = "the metrics server of this build listens on IPv4 only (no IPv6 support): \"" +
              listen + "\"";
        return 1;
    }
    return 0;
}

}  // namespace vyx_service
