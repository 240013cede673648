/*
 * Turns the JSON text of a named client's request into a checked name, lease and point list,
 * writes the JSON answer, and holds the clients' sets until their leases end. A text is first
 * tested for the object form, then parsed member by member, stopping at the first bad one. The
 * book has no timer: its owner passes the current time to expire, and can take the next wake-up
 * from nextDeadline.
 */
#include "realtime/ClientRequests.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace vyx_service {
namespace {

// The size counts bytes, and explicit ASCII ranges keep the locale out. A ':' is refused, so a
// name cannot add a segment to the colon-separated Redis keys.
bool validClientName(const std::string& name) {
    if (name.empty() || name.size() > kMaxClientName) return false;
    for (unsigned char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

bool isClientRequestText(const std::string& text) {
    // Array texts leave here without the cost of a parse.
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || text[first] != '{') return false;
    // Only an object that names a client: any other text is a request of
    // the array form, refused as such (and emptying the anonymous set).
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    // Only the member's presence counts: {"client":5} passes here and is then refused by
    // parseClientRequest.
    return !doc.HasParseError() && doc.IsObject() && doc.HasMember("client");
}

bool parseClientRequest(const std::string& text, clientRequest& out, std::string& error) {
    // A reused `out` must not keep an earlier lease when "lease_s" is absent.
    out = clientRequest();
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    if (doc.HasParseError() || !doc.IsObject()) {
        error = "not a JSON object";
        return false;
    }
    const auto client = doc.FindMember("client");
    // The explicit length keeps an embedded NUL in the string, so the character check refuses it
    // instead of seeing a shortened name.
    if (client == doc.MemberEnd() || !client->value.IsString() ||
        !validClientName(std::string(client->value.GetString(), client->value.GetStringLength()))) {
        error = "\"client\" must be 1 to 64 of A-Z a-z 0-9 . _ -";
        return false;
    }
    out.client.assign(client->value.GetString(), client->value.GetStringLength());
    const auto lease = doc.FindMember("lease_s");
    if (lease != doc.MemberEnd()) {
        // IsInt must come before GetInt; it also refuses 60.0 and numbers beyond int.
        if (!lease->value.IsInt() || lease->value.GetInt() < 1 ||
            lease->value.GetInt() > kMaxLeaseSeconds) {
            error = "\"lease_s\" must be a whole number of seconds in 1..86400";
            return false;
        }
        out.leaseS = lease->value.GetInt();
    }
    const auto points = doc.FindMember("points");
    if (points == doc.MemberEnd() || !points->value.IsArray()) {
        error = "\"points\" must be an array of point addresses";
        return false;
    }
    // Elements are not checked here: [ "a", 5 ] is passed on as ["a",5].
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    points->value.Accept(w);
    out.points.assign(buf.GetString(), buf.GetSize());
    return true;
}

std::string clientReplyJson(const std::string& client, size_t booked,
                            const std::vector<refusedPoint>& refused, const std::string& error) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    auto str = [&w](const std::string& s) {
        w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
    };
    w.StartObject();
    w.Key("client");
    str(client);
    w.Key("booked");
    w.Uint64(booked);
    if (!error.empty()) {
        w.Key("error");
        str(error);
    }
    w.Key("refused");
    w.StartArray();
    for (const refusedPoint& r : refused) {
        w.StartObject();
        w.Key("point");
        str(r.point);
        w.Key("reason");
        str(r.reason);
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    return std::string(buf.GetString(), buf.GetSize());
}

void CClientBook::put(const std::string& client, subInfo info, clock::time_point deadline) {
    entry& e = m_map[client];
    e.info = std::move(info);
    e.deadline = deadline;
}

void CClientBook::expire(clock::time_point now, std::vector<std::string>& gone) {
    for (auto it = m_map.begin(); it != m_map.end();) {
        // A deadline equal to `now` has ended, so waking exactly at nextDeadline removes the set.
        if (it->second.deadline <= now) {
            // The name is copied before erase destroys it; `gone` is appended to, not cleared.
            gone.push_back(it->first);
            it = m_map.erase(it);
        } else {
            ++it;
        }
    }
}

CClientBook::clock::time_point CClientBook::nextDeadline() const {
    clock::time_point next = clock::time_point::max();
    for (const auto& e : m_map)
        next = std::min(next, e.second.deadline);
    return next;
}

void CClientBook::appendItems(std::vector<subItem>& out) const {
    // Duplicates stay: a point held by two clients is appended twice.
    for (const auto& e : m_map)
        out.insert(out.end(), e.second.info.items.begin(), e.second.info.items.end());
}

}  // namespace vyx_service
