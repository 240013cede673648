// The host's view of the edge nodes' sessions: births, deaths, sequence
// numbers and aliases, as a Sparkplug B 3.0 host application keeps them.
// Pure logic without I/O or clock: the caller passes each decoded message
// with the current time and applies the verdict (point values, quality
// marks, rebirth requests).
//
//   CSpbSessionBook book(settings);
//   spbVerdict v;
//   book.handle(topic, payload, nowMs, v);
//   for (const spbResolved& r : v.metrics) write r.metric into the point of r.device/r.name;
//   if (v.questionable) mark the node's points questionable;
//   if (v.rebirth) publish NCMD Node Control/Rebirth;
//   if (v.nodeBirth) for (auto& p : book.takeParked(group, edge)) { handle(p.topic, p.payload, ...)
//   }
//
// Rules:
//   - NBIRTH starts a new session of the edge node: its bdSeq, its seq, its
//     aliases (node metrics), the node's birth time stamp; all devices go
//     offline until their DBIRTH.
//   - NDATA, DBIRTH, DDATA and DDEATH carry the node's next seq (0..255,
//     wrapping). A message whose seq does not follow is a gap: its values
//     still apply, the node turns questionable and a rebirth is requested.
//     A message that does not follow and is stamped no later than the
//     current birth is a leftover of the previous session and is ignored.
//   - Data of a node or device without a birth, a metric with an unknown
//     alias or a name its birth did not declare: not applied, the node
//     turns questionable and a rebirth is requested.
//   - A DBIRTH before its NBIRTH (a restart whose messages the broker
//     reordered) is parked and replayed after the NBIRTH when its seq
//     follows; when no NBIRTH comes within parkTimeoutMs, tick() asks for a
//     rebirth.
//   - NDEATH is accepted only with the bdSeq of the current session's birth;
//     a will that overtakes a rebirth (an older bdSeq) and a second delivery
//     of the death already taken (same bdSeq and time stamp, as after a
//     restart with the bdSeq of the last death) are ignored.
//   - Rebirth requests to one node are at least rebirthDebounceMs apart.
//
// Not thread-safe: one owner thread.
#ifndef QORVANE_PLATFORM_SPARKPLUG_SPBSESSION_H
#define QORVANE_PLATFORM_SPARKPLUG_SPBSESSION_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/sparkplug/SpbPayload.h"
#include "platform/sparkplug/SpbTopic.h"

namespace vyx_platform {
namespace sparkplug {

struct spbSessionSettings {
    int64_t rebirthDebounceMs = 5000;  // least time between two rebirth requests to a node
    int64_t parkTimeoutMs = 2000;      // how long a device birth waits for its node birth
    size_t maxNodes = 10000;           // edge nodes tracked at most; more are refused
    size_t maxParked = 256;            // parked device births per node at most
};

// One metric of an accepted message, resolved to its name and type.
struct spbResolved {
    std::string device;                 // "" for a node metric
    std::string name;                   // metric name (from the birth for alias-only metrics)
    uint32_t datatype = 0;              // from the metric, else from the birth
    const spbMetric* metric = nullptr;  // into the payload passed to handle()
};

// What one message means for the points.
struct spbVerdict {
    std::vector<spbResolved> metrics;  // values to write, in payload order
    bool nodeBirth = false;            // NBIRTH taken: the node's points are good again
    bool deviceBirth = false;          // DBIRTH of `device` taken
    bool nodeDeath = false;            // the node and every device of it are dead
    bool deviceDeath = false;          // `device` is dead
    bool questionable = false;         // the node's points are questionable from now on
    bool rebirth = false;              // send a rebirth request to the node now
    bool ignored = false;              // nothing applied (stale, duplicate, parked, refused)
    bool refused = false;              // the message breaks the protocol (counted as refused)
    std::string device;                // the device of a device message
    std::string problem;               // what was wrong, "" when nothing
};

// A parked device birth, replayed after the node's birth.
struct spbParked {
    spbTopic topic;
    spbPayload payload;
};

class CSpbSessionBook {
  public:
    explicit CSpbSessionBook(const spbSessionSettings& settings = spbSessionSettings());

    // Judges one message of an edge node (not STATE, not a command) and
    // updates the sessions. Always fills `out` (cleared first).
    void handle(const spbTopic& topic, const spbPayload& payload, int64_t nowMs, spbVerdict& out);

    // The device births parked for the node, oldest first, removed from the
    // book; the caller hands each to handle() after the node's birth.
    std::vector<spbParked> takeParked(const std::string& group, const std::string& edgeNode);

    // Nodes whose parked device births waited too long: their births are
    // dropped and a rebirth is due (already debounced). (group, edge node).
    std::vector<std::pair<std::string, std::string>> tick(int64_t nowMs);

    // The host lost the broker: every node with a live session turns
    // questionable (what happened meanwhile is unknown). Returns those nodes.
    std::vector<std::pair<std::string, std::string>> connectionLost();
    // The host is back on the broker: the nodes with a live session are due
    // for a rebirth (debounced). Returns those nodes.
    std::vector<std::pair<std::string, std::string>> reconnected(int64_t nowMs);

    // Whether the node / device has a live session.
    bool nodeOnline(const std::string& group, const std::string& edgeNode) const;
    bool deviceOnline(const std::string& group, const std::string& edgeNode,
                      const std::string& device) const;
    // Whether the node's points are questionable (since a gap, data before
    // a birth or an unknown alias; cleared by its next birth).
    bool nodeQuestionable(const std::string& group, const std::string& edgeNode) const;
    size_t nodesOnline() const;
    size_t devicesOnline() const;

  private:
    struct aliasTarget {
        std::string device;
        std::string name;
        uint32_t datatype;
    };
    struct nodeState {
        bool online = false;
        bool hasBdSeq = false;
        uint64_t bdSeq = 0;
        uint64_t seq = 0;  // seq of the last message taken
        bool hasBirthTs = false;
        uint64_t birthTs = 0;
        bool questionable = false;
        bool hasLastDeath = false;
        uint64_t lastDeathBdSeq = 0;
        bool lastDeathHasTs = false;
        uint64_t lastDeathTs = 0;
        bool rebirthRequested = false;
        int64_t lastRebirthMs = 0;
        std::map<uint64_t, aliasTarget> aliases;
        // declared metric types per device ("" = the node itself)
        std::map<std::string, std::map<std::string, uint32_t>> types;
        std::set<std::string> devicesOnline;
        std::vector<spbParked> parked;
        int64_t parkedSinceMs = 0;
    };
    using nodeKey = std::pair<std::string, std::string>;

    void nodeBirth(nodeState& n, const spbTopic& t, const spbPayload& p, spbVerdict& out);
    void nodeDeath(nodeState& n, const spbPayload& p, spbVerdict& out);
    void sequenced(nodeState& n, const spbTopic& t, const spbPayload& p, int64_t nowMs,
                   spbVerdict& out);
    void bindBirth(nodeState& n, const std::string& device, const spbPayload& p, spbVerdict& out);
    void resolveData(nodeState& n, const std::string& device, const spbPayload& p, int64_t nowMs,
                     spbVerdict& out);
    void markQuestionable(nodeState& n, int64_t nowMs, const std::string& problem, spbVerdict& out);
    bool rebirthDue(nodeState& n, int64_t nowMs);

    spbSessionSettings m_settings;
    std::map<nodeKey, nodeState> m_mapNodes;
};

// The bdSeq metric's value of a birth or death; false when it has none or
// it is not an integer.
bool spbBdSeqOf(const spbPayload& payload, uint64_t& bdSeq);

}  // namespace sparkplug
}  // namespace vyx_platform

#endif  // QORVANE_PLATFORM_SPARKPLUG_SPBSESSION_H
