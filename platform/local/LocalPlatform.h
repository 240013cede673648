// Process-wide facts of the local platform stand-in: platform.xml, the
// application name, and the control-socket command registry.
//
// Stand-in modules register the control commands they serve:
//
//   registerControlHandler("point.set",
//       [](const rapidjson::Value& req, ControlReplyWriter& out) -> std::string {
//           ... out.Key("value"); out.Double(1.0); ...
//           return "";            // "" = ok, else the error reason
//       });
#ifndef QORVANE_PLATFORM_LOCAL_LOCALPLATFORM_H
#define QORVANE_PLATFORM_LOCAL_LOCALPLATFORM_H

#include "platform/local/StandInOnly.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <functional>
#include <string>

namespace vyx_platform {
namespace local {

// platform.xml values with defaults. The file is read once, on first use,
// from the configuration directory; a missing file gives the defaults, a
// present but broken value is logged and gives the default.
std::string platformString(const std::string& section, const std::string& key,
                           const std::string& fallback);
int platformInt(const std::string& section, const std::string& key, int fallback);
bool platformBool(const std::string& section, const std::string& key, bool fallback);

// True when platform.xml exists but cannot be parsed.
bool platformFileBroken();

// Application name given to the system-information query ("" before).
void setAppName(const std::string& app);
std::string appName();

using ControlReplyWriter = rapidjson::Writer<rapidjson::StringBuffer>;
// A handler reads the request object and may add members to the reply
// (after "ok":true). It returns "" on success or the error reason.
using ControlHandler =
    std::function<std::string(const rapidjson::Value& request, ControlReplyWriter& reply)>;
// Registers (or replaces) the handler of one "cmd". Safe from any thread.
void registerControlHandler(const std::string& cmd, ControlHandler handler);
// Runs one request line and returns the reply line (without newline).
std::string handleControlLine(const std::string& line);

// Adds members to the reply of the "status" request (e.g. "bus_dropped").
using StatusProvider = std::function<void(ControlReplyWriter& reply)>;
void registerStatusProvider(const std::string& name, StatusProvider provider);
void writeStatusMembers(ControlReplyWriter& reply);

// Queues a quit request for the registered process (see ProcMng.h); false
// when no process has registered a quit callback.
bool postQuitRequest(const std::string& source);

// The control socket: started by the process manager registration, stopped
// (socket file removed) at release or process exit.
bool startControlServer();
void stopControlServer();
std::string controlSocketPath();

}  // namespace local
}  // namespace vyx_platform

#endif  // QORVANE_PLATFORM_LOCAL_LOCALPLATFORM_H
