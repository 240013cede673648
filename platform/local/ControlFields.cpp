/*
 * Looks up members of a JSON object by name, checks their type and copies the value out, keeping
 * the first problem as text. Readers go through member() to tell absent from present and report a
 * wrong type through fail(), so a caller can read several fields in a row and check for an error
 * once at the end. Calling onlyKnown() after the readers lets a type error take precedence over an
 * unknown name.
 */
#include "platform/local/ControlFields.h"

#include <cstring>
#include <limits>

namespace vyx_platform {
namespace local {

CControlFields::CControlFields(const rapidjson::Value& object, std::string where)
    : m_object(object), m_strWhere(std::move(where)) {}

const rapidjson::Value* CControlFields::member(const char* name) const {
    // A value that is not an object reads as having no members and records no error;
    // expectObject() is the check that reports it.
    if (!m_object.IsObject()) {
        return nullptr;
    }
    auto it = m_object.FindMember(name);
    return it == m_object.MemberEnd() ? nullptr : &it->value;
}

void CControlFields::fail(const std::string& name, const std::string& problem) {
    // Later problems are dropped, so the order of the reader calls decides which one is reported.
    if (!m_strError.empty()) {
        return;
    }
    m_strError = m_strWhere.empty() ? name : m_strWhere + "." + name;
    m_strError += ": ";
    m_strError += problem;
}

bool CControlFields::int32(const char* name, int32_t& out) {
    const rapidjson::Value* v = member(name);
    if (v == nullptr) {
        return false;
    }
    // No conversion is made: 3000000000 is out of range and 5.0 is stored as a double, so both
    // fail and leave `out` unchanged.
    if (!v->IsInt()) {
        fail(name, "expected a 32-bit integer");
        return false;
    }
    out = v->GetInt();
    return true;
}

bool CControlFields::int64(const char* name, int64_t& out) {
    const rapidjson::Value* v = member(name);
    if (v == nullptr) {
        return false;
    }
    if (!v->IsInt64()) {
        fail(name, "expected a 64-bit integer");
        return false;
    }
    out = v->GetInt64();
    return true;
}

bool CControlFields::string(const char* name, std::string& out) {
    const rapidjson::Value* v = member(name);
    if (v == nullptr) {
        return false;
    }
    if (!v->IsString()) {
        fail(name, "expected a string");
        return false;
    }
    // The explicit length keeps any NUL characters inside the string.
    out.assign(v->GetString(), v->GetStringLength());
    return true;
}

bool CControlFields::stringArray(const char* name, std::vector<std::string>& out) {
    // array() has already recorded the error if the member has another type; absence is accepted.
    const rapidjson::Value* v = array(name, false);
    if (v == nullptr) {
        return false;
    }
    // Collected separately so that a bad element leaves `out` untouched. An empty array succeeds
    // and empties `out`.
    std::vector<std::string> values;
    values.reserve(v->Size());
    for (const auto& e : v->GetArray()) {
        if (!e.IsString()) {
            fail(name, "expected an array of strings");
            return false;
        }
        values.emplace_back(e.GetString(), e.GetStringLength());
    }
    out = std::move(values);
    return true;
}

// The returned pointer refers into the JSON document and is valid only while that value exists
// unchanged.
const rapidjson::Value* CControlFields::array(const char* name, bool required) {
    const rapidjson::Value* v = member(name);
    if (v == nullptr) {
        if (required) {
            fail(name, "missing (expected an array)");
        }
        return nullptr;
    }
    if (!v->IsArray()) {
        fail(name, "expected an array");
        return nullptr;
    }
    return v;
}

void CControlFields::onlyKnown(std::initializer_list<const char*> names) {
    if (!m_object.IsObject()) {
        return;
    }
    for (const auto& m : m_object.GetObject()) {
        const char* name = m.name.GetString();
        bool known = false;
        for (const char* k : names) {
            if (std::strcmp(k, name) == 0) {
                known = true;
                break;
            }
        }
        if (!known) {
            fail(name, "unknown field");
            // Only the first error is kept, so looking further would add nothing.
            return;
        }
    }
}

// An empty result means the value is an object.
std::string expectObject(const rapidjson::Value& value, const std::string& where) {
    return value.IsObject() ? std::string() : where + ": expected an object";
}

}  // namespace local
}  // namespace vyx_platform
