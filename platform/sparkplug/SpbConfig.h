// The Sparkplug section of platform.xml: where the broker is, who the host
// is, which groups it follows. Read and checked the same way by the host's
// start and by --check-config.
//
//   <sparkplug>
//     <host>127.0.0.1</host> <port>1883</port>
//     <host_id>scada-a</host_id> <groups>plant1,plant2</groups>
//     <client_id>qorvane-scada-a</client_id>           optional
//     <user>..</user> <password>..</password>          optional
//     <ca_file>..</ca_file>                            TLS on when given
//     <cert_file>..</cert_file> <key_file>..</key_file> optional client certificate
//     <keepalive_s>10</keepalive_s>  <rebirth_debounce_ms>5000</rebirth_debounce_ms>
//     <reconnect_max_ms>30000</reconnect_max_ms>       backoff ceiling
//     <rebirth_timeout_ms>10000</rebirth_timeout_ms>   alarm when a rebirth request goes unanswered
//     <map_by_name>false</map_by_name>                 the by-name rule for unmapped metrics
//   </sparkplug>
//
// The host is off when the section is absent, or when its "enabled" key is false.
#ifndef QORVANE_PLATFORM_SPARKPLUG_SPBCONFIG_H
#define QORVANE_PLATFORM_SPARKPLUG_SPBCONFIG_H

#include <string>
#include <vector>

#include "platform/CCommonConfigParse.h"

namespace vyx_platform {
namespace sparkplug {

struct spbConfig {
    bool enabled = false;  // the section is present and not disabled
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string clientId;  // default "qorvane-<host id>"
    std::string user;      // "" = no user name
    std::string password;
    std::string caFile;    // "" = plain TCP
    std::string certFile;  // client certificate (with keyFile)
    std::string keyFile;
    std::string hostId;  // the host application's id (STATE topic)
    std::vector<std::string> groups;
    int keepaliveS = 10;
    int rebirthDebounceMs = 5000;
    int rebirthTimeoutMs = 10000;  // an unanswered rebirth request raises an alarm after this
    int reconnectMaxMs = 30000;
    bool mapByName = false;
};

// Reads the section from a loaded platform.xml. 0 when it is usable (or
// absent: `out.enabled` false); 1 with one "sparkplug/<key>: <what>" line
// per problem appended to `problems`. Files named by the TLS keys must be
// readable.
int readSpbConfig(const CCommonConfigParse& parser, spbConfig& out,
                  std::vector<std::string>& problems);

}  // namespace sparkplug
}  // namespace vyx_platform

#endif  // QORVANE_PLATFORM_SPARKPLUG_SPBCONFIG_H
