// Typed reading of control-socket request members, with one clear error
// text for the first problem found:
//
//   CControlFields f(request.GetObject(), "alarms[0]");
//   int32_t priority = 0;
//   if (f.int32("priority", priority)) info.set_priority(priority);
//   f.onlyKnown({"priority", ...});
//   if (!f.ok()) return f.error();       // e.g. "alarms[0].priority: expected a 32-bit integer"
//
// Absent members are not an error; members of the wrong type are, and so are
// members no reader asked for (onlyKnown), so a typing error in a field name
// does not pass silently.
#ifndef QORVANE_PLATFORM_LOCAL_CONTROLFIELDS_H
#define QORVANE_PLATFORM_LOCAL_CONTROLFIELDS_H

#include "platform/local/StandInOnly.h"

#include <rapidjson/document.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace vyx_platform {
namespace local {

class CControlFields {
  public:
    // `where` names the object in error texts ("" for the request itself).
    CControlFields(const rapidjson::Value& object, std::string where);

    // Each returns true when the member is present and of the right type
    // (value stored); false when absent or wrong (then an error is kept).
    bool int32(const char* name, int32_t& out);
    bool int64(const char* name, int64_t& out);
    bool string(const char* name, std::string& out);
    bool stringArray(const char* name, std::vector<std::string>& out);
    // An array member; false (with an error) when present but not an array,
    // or when `required` and absent.
    const rapidjson::Value* array(const char* name, bool required);
    // Keeps an error for the first member whose name is not listed.
    void onlyKnown(std::initializer_list<const char*> names);
    // Keeps an error of the caller's own (the first error wins).
    void fail(const std::string& member, const std::string& problem);

    bool ok() const { return m_strError.empty(); }
    const std::string& error() const { return m_strError; }

  private:
    const rapidjson::Value* member(const char* name) const;

    const rapidjson::Value& m_object;  // a JSON object, outlives this reader
    std::string m_strWhere;            // prefix of error texts
    std::string m_strError;            // first problem found; "" = none
};

// Checks that `value` is an object; else the error text.
std::string expectObject(const rapidjson::Value& value, const std::string& where);

}  // namespace local
}  // namespace vyx_platform

#endif  // QORVANE_PLATFORM_LOCAL_CONTROLFIELDS_H
