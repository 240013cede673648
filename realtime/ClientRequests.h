// Requests that name their client: each web client (an HMI server, a
// gateway) keeps its own set of points under a lease, and the relay books
// the union of every live client's set and the anonymous set (the plain
// JSON array request, which replaces only the anonymous set).
//
//   {"client":"hmi-2","points":["S01.AI.1.T101","S01.DI.0.Q1"],"lease_s":60}
//
//   clientRequest req;
//   std::string error;
//   if (parseClientRequest(text, req, error)) book.put(req.client, ...);
//
// The relay keeps each set in Redis under "qorvane:request:<app>:<client>"
// with the lease as expiry, and answers on "qorvane:reply:<app>:<client>"
// (a key with the same expiry, and a channel of that name):
//
//   {"client":"hmi-2","booked":1,"refused":[{"point":"S01.DI.0.Q1","reason":"unknown point"}]}
//
// CClientBook is not thread-safe: the relay guards it with its own lock.
#ifndef QORVANE_REALTIME_CLIENTREQUESTS_H
#define QORVANE_REALTIME_CLIENTREQUESTS_H

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "message/RealDataRecords.h"

namespace vyx_service {

// Longest client name; longest and default lease.
constexpr size_t kMaxClientName = 64;
constexpr int kMaxLeaseSeconds = 86400;
constexpr int kDefaultLeaseSeconds = 60;

// One request of the object form.
struct clientRequest {
    std::string client;  // 1..64 of [A-Za-z0-9._-]
    std::string points;  // the "points" array as JSON text, as the plain request reads it
    int leaseS = kDefaultLeaseSeconds;
};

// True when the text is of the object form: a JSON object with a member
// "client". Anything else is taken as the array form.
bool isClientRequestText(const std::string& text);
// Parses the object form. False with the reason in `error` (client name
// kept in `out.client` when it was valid, so that the client can be told).
bool parseClientRequest(const std::string& text, clientRequest& out, std::string& error);

// A point the relay did not book, and why.
struct refusedPoint {
    std::string point;
    std::string reason;
};
// The reply to a client: booked points and refusals, or the error that
// refused the whole request. Compact JSON; texts escaped.
std::string clientReplyJson(const std::string& client, size_t booked,
                            const std::vector<refusedPoint>& refused, const std::string& error);

// The live clients' sets.
class CClientBook {
  public:
    using clock = std::chrono::steady_clock;

    // Replaces the client's set.
    void put(const std::string& client, subInfo info, clock::time_point deadline);
    // Removes the sets whose lease ran out; their clients in `gone`.
    void expire(clock::time_point now, std::vector<std::string>& gone);
    // The earliest lease end; clock::time_point::max() without clients.
    clock::time_point nextDeadline() const;
    bool empty() const { return m_map.empty(); }
    size_t size() const { return m_map.size(); }
    // Every entry of every set, clients in name order.
    void appendItems(std::vector<subItem>& out) const;

  private:
    struct entry {
        subInfo info;
        clock::time_point deadline;
    };
    std::map<std::string, entry> m_map;
};

}  // namespace vyx_service

#endif  // QORVANE_REALTIME_CLIENTREQUESTS_H
