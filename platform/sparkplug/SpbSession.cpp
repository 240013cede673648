/*
 * Tracks the session of each edge node and turns every incoming message into a verdict: what to
 * apply, what to ignore or refuse, and whether to ask for a rebirth. handle() finds or creates the
 * node's state and routes births, deaths and sequenced messages. Births fill the alias and type
 * tables against which later data is resolved. A DBIRTH that comes while its node is offline is
 * parked until takeParked() hands it out or tick() drops it. Time comes in as nowMs, so callers
 * must use one consistent clock.
 */
#include "platform/sparkplug/SpbSession.h"

namespace vyx_platform {
namespace sparkplug {

// The first metric of that name decides: if it is not an integer the search ends with false, and
// `bdSeq` is left as it was.
bool spbBdSeqOf(const spbPayload& payload, uint64_t& bdSeq) {
    for (const spbMetric& m : payload.metrics) {
        if (!m.hasName || m.name != kSpbBdSeqMetric) continue;
        if (m.kind != SPB_VALUE_LONG && m.kind != SPB_VALUE_INT) return false;
        bdSeq = m.u;
        return true;
    }
    return false;
}

CSpbSessionBook::CSpbSessionBook(const spbSessionSettings& settings) : m_settings(settings) {}

// Returning true also records the request as made, so a caller that gets true has to pass it on.
// With a debounce of 10000 ms and a request at 1000, a call at 5000 gets false and one at 11000
// gets true.
bool CSpbSessionBook::rebirthDue(nodeState& n, int64_t nowMs) {
    if (n.rebirthRequested && nowMs - n.lastRebirthMs < m_settings.rebirthDebounceMs) return false;
    n.rebirthRequested = true;
    n.lastRebirthMs = nowMs;
    return true;
}

// Several problems in one message keep the first text. The node's own flag outlasts the message
// and is cleared by the next accepted NBIRTH.
void CSpbSessionBook::markQuestionable(nodeState& n, int64_t nowMs, const std::string& problem,
                                       spbVerdict& out) {
    n.questionable = true;
    out.questionable = true;
    if (out.problem.empty()) out.problem = problem;
    if (rebirthDue(n, nowMs)) out.rebirth = true;
}

// The resolved metrics in `out` point into `payload`, so the payload must outlive the use of the
// verdict.
void CSpbSessionBook::handle(const spbTopic& topic, const spbPayload& payload, int64_t nowMs,
                             spbVerdict& out) {
    out = spbVerdict();
    out.device = topic.device;
    // These types say nothing about a node's session, so they return before a node entry is
    // created for them.
    if (topic.type == ESpbMsgType::STATE || topic.type == ESpbMsgType::NCMD ||
        topic.type == ESpbMsgType::DCMD) {
        out.ignored = true;
        return;
    }
    const nodeKey key(topic.group, topic.edgeNode);
    auto it = m_mapNodes.find(key);
    if (it == m_mapNodes.end()) {
        // The limit stops new nodes from growing the map without bound; nodes already in it are
        // still handled when it is full.
        if (m_mapNodes.size() >= m_settings.maxNodes) {
            out.ignored = true;
            out.refused = true;
            out.problem = "too many edge nodes";
            return;
        }
        it = m_mapNodes.emplace(key, nodeState()).first;
    }
    nodeState& n = it->second;
    switch (topic.type) {
        case ESpbMsgType::NBIRTH:
            nodeBirth(n, topic, payload, out);
            // bindBirth() sets refused too, for a nameless metric or a doubled alias. Such a birth
            // has opened the session and delivers its metrics, yet still leads to a rebirth
            // request.
            if (!out.refused) {
                // A rebirth came: the node answers, later problems may ask again.
                n.rebirthRequested = false;
            } else if (rebirthDue(n, nowMs)) {
                out.rebirth = true;
            }
            return;
        case ESpbMsgType::NDEATH:
            nodeDeath(n, payload, out);
            return;
        default:
            sequenced(n, topic, payload, nowMs, out);
            return;
    }
}

void CSpbSessionBook::nodeBirth(nodeState& n, const spbTopic& /*t*/, const spbPayload& p,
                                spbVerdict& out) {
    uint64_t bdSeq = 0;
    // Both checks come before any change to `n`, so a refused birth leaves the running session as
    // it was.
    if (!p.hasSeq || p.seq > 255) {
        out.ignored = out.refused = true;
        out.problem = "NBIRTH without a seq of 0..255";
        return;
    }
    if (!spbBdSeqOf(p, bdSeq)) {
        out.ignored = out.refused = true;
        out.problem = "NBIRTH without an integer bdSeq metric";
        return;
    }
    n.online = true;
    n.hasBdSeq = true;
    n.bdSeq = bdSeq;
    // The birth's own seq is the starting point and need not be 0: after a birth with seq 5 the
    // next message is expected to carry 6.
    n.seq = p.seq;
    n.hasBirthTs = p.hasTimestamp;
    n.birthTs = p.timestamp;
    n.questionable = false;
    // Aliases, types and device births belong to one session and must not leak into the next.
    // Parked births stay, because they are waiting for this very birth.
    n.aliases.clear();
    n.types.clear();
    n.devicesOnline.clear();
    out.nodeBirth = true;
    bindBirth(n, std::string(), p, out);
}

void CSpbSessionBook::nodeDeath(nodeState& n, const spbPayload& p, spbVerdict& out) {
    uint64_t bdSeq = 0;
    if (!spbBdSeqOf(p, bdSeq)) {
        out.ignored = out.refused = true;
        out.problem = "NDEATH without an integer bdSeq metric";
        return;
    }
    // A late death of an earlier session must not take down the current one: with bdSeq 4 in
    // force, a death carrying 3 is ignored. Only equality counts, not which number is larger.
    if (!n.hasBdSeq || bdSeq != n.bdSeq) {
        out.ignored = true;
        out.problem = "NDEATH of an earlier session (bdSeq " + std::to_string(bdSeq) + ")";
        return;
    }
    // A node may be born again with the same bdSeq, and a repeated delivery of the old death would
    // then match it. The time stamp tells the two apart; if either death lacks one, the message
    // counts as new.
    if (n.hasLastDeath && n.lastDeathBdSeq == bdSeq && n.lastDeathHasTs && p.hasTimestamp &&
        n.lastDeathTs == p.timestamp) {
        out.ignored = true;
        out.problem = "NDEATH delivered again";
        return;
    }
    // Recorded even if the node is already offline, so that a repeat is still recognised after the
    // next birth.
    n.hasLastDeath = true;
    n.lastDeathBdSeq = bdSeq;
    n.lastDeathHasTs = p.hasTimestamp;
    n.lastDeathTs = p.timestamp;
    if (!n.online) {
        out.ignored = true;
        return;
    }
    n.online = false;
    // The devices go down with their node without verdicts of their own; nodeDeath stands for them
    // as well.
    n.devicesOnline.clear();
    out.nodeDeath = true;
}

void CSpbSessionBook::sequenced(nodeState& n, const spbTopic& t, const spbPayload& p, int64_t nowMs,
                                spbVerdict& out) {
    if (!n.online) {
        if (t.type == ESpbMsgType::DBIRTH) {
            // Possibly reordered ahead of the NBIRTH that precedes it.
            for (auto it = n.parked.begin(); it != n.parked.end(); ++it) {
                // A newer birth of the same device replaces the parked one and moves to the end of
                // the queue.
                if (it->topic.device == t.device) {
                    n.parked.erase(it);
                    break;
                }
            }
            // At the limit the oldest birth is dropped. This follows the removal above, so
            // replacing a device's own birth does not push out another device's.
            if (n.parked.size() >= m_settings.maxParked) n.parked.erase(n.parked.begin());
            // The wait is timed from the first birth in an empty queue; later ones do not extend
            // it.
            if (n.parked.empty()) n.parkedSinceMs = nowMs;
            n.parked.push_back(spbParked{t, p});
            out.ignored = true;
            out.problem = "DBIRTH before its NBIRTH, kept until the node's birth";
            return;
        }
        out.ignored = true;
        markQuestionable(n, nowMs, std::string(spbMsgTypeName(t.type)) + " before the node's birth",
                         out);
        return;
    }
    // The sequence wraps at 256: after 255 the expected value is 0, since (255 + 1) % 256 is 0.
    const bool follows = p.hasSeq && p.seq <= 255 && p.seq == (n.seq + 1) % 256;
    if (!follows) {
        // An out-of-order message no newer than the birth is a leftover. It returns before n.seq
        // changes, so it neither disturbs the count nor asks for a rebirth.
        if (p.hasTimestamp && n.hasBirthTs && p.timestamp <= n.birthTs) {
            out.ignored = true;
            out.problem = "message of an earlier session";
            return;
        }
        if (!p.hasSeq || p.seq > 255) {
            // There is no usable number to continue from, so n.seq stays. The message is still
            // processed below, with its verdict marked questionable.
            out.refused = true;
            markQuestionable(n, nowMs, "message without a seq of 0..255", out);
        } else {
            markQuestionable(n, nowMs,
                             "seq gap: expected " + std::to_string((n.seq + 1) % 256) + ", got " +
                                 std::to_string(p.seq),
                             out);
            // Counting resumes from the number received, so one gap is reported once: after 10, a
            // 13 gives "expected 11, got 13", and 14 then follows normally.
            n.seq = p.seq;
        }
    } else {
        n.seq = p.seq;
    }
    switch (t.type) {
        case ESpbMsgType::DBIRTH:
            n.devicesOnline.insert(t.device);
            out.deviceBirth = true;
            bindBirth(n, t.device, p, out);
            return;
        case ESpbMsgType::DDEATH:
            // The message has already been counted in the sequence above; for a device that is not
            // online there is nothing else to change.
            if (n.devicesOnline.erase(t.device) == 0) {
                out.ignored = true;
                return;
            }
            out.deviceDeath = true;
            return;
        case ESpbMsgType::NDATA:
            resolveData(n, std::string(), p, nowMs, out);
            return;
        case ESpbMsgType::DDATA:
            // Without a birth in this session there are no declared names or aliases to resolve
            // against, so no metric is delivered.
            if (n.devicesOnline.count(t.device) == 0) {
                out.ignored = true;
                markQuestionable(n, nowMs, "DDATA before the device's birth", out);
                return;
            }
            resolveData(n, t.device, p, nowMs, out);
            return;
        default:
            out.ignored = true;
            return;
    }
}

void CSpbSessionBook::bindBirth(nodeState& n, const std::string& device, const spbPayload& p,
                                spbVerdict& out) {
    // A device's new birth replaces what its earlier one declared.
    for (auto it = n.aliases.begin(); it != n.aliases.end();) {
        // Aliases share one table per node, so bindings of other devices must survive. erase()
        // returns the next iterator, which keeps the loop valid after a removal.
        it = it->second.device == device ? n.aliases.erase(it) : std::next(it);
    }
    std::map<std::string, uint32_t>& types = n.types[device];
    types.clear();
    for (const spbMetric& m : p.metrics) {
        if (!m.hasName) {
            out.refused = true;
            if (out.problem.empty()) out.problem = "birth metric without a name";
            continue;
        }
        const uint32_t datatype = m.hasDatatype ? m.datatype : 0;
        // A name listed twice keeps the later type in the table, while both metrics are still
        // delivered below.
        types[m.name] = datatype;
        if (m.hasAlias) {
            // emplace() does not overwrite, so the first binding of an alias wins, including one
            // held by another device of the node. The second metric is reported but still
            // delivered.
            auto bound = n.aliases.emplace(m.alias, aliasTarget{device, m.name, datatype});
            if (!bound.second) {
                out.refused = true;
                if (out.problem.empty()) {
                    out.problem = "alias " + std::to_string(m.alias) + " bound twice in a birth";
                }
            }
        }
        out.metrics.push_back(spbResolved{device, m.name, datatype, &m});
    }
}

void CSpbSessionBook::resolveData(nodeState& n, const std::string& device, const spbPayload& p,
                                  int64_t nowMs, spbVerdict& out) {
    const std::map<std::string, uint32_t>& types = n.types[device];
    for (const spbMetric& m : p.metrics) {
        // The alias takes precedence: if a metric carries both, its own name is not looked at.
        if (m.hasAlias) {
            auto it = n.aliases.find(m.alias);
            // An alias bound by another device counts as unknown, which keeps a value from
            // reaching the wrong device's metric.
            if (it == n.aliases.end() || it->second.device != device) {
                markQuestionable(n, nowMs, "unknown alias " + std::to_string(m.alias), out);
                continue;
            }
            // A data type sent with the value overrides the declared one for this message; the
            // table is not changed.
            out.metrics.push_back(spbResolved{
                device, it->second.name, m.hasDatatype ? m.datatype : it->second.datatype, &m});
            continue;
        }
        if (!m.hasName) {
            out.refused = true;
            markQuestionable(n, nowMs, "metric with neither name nor alias", out);
            continue;
        }
        auto it = types.find(m.name);
        if (it == types.end()) {
            // One undeclared metric is skipped and the rest of the message is still resolved.
            markQuestionable(n, nowMs, "metric " + m.name + " not declared in the birth", out);
            continue;
        }
        out.metrics.push_back(
            spbResolved{device, m.name, m.hasDatatype ? m.datatype : it->second, &m});
    }
}

// Moves the queue out, so a second call returns nothing until more births are parked. An unknown
// node gives an empty list.
std::vector<spbParked> CSpbSessionBook::takeParked(const std::string& group,
                                                   const std::string& edgeNode) {
    std::vector<spbParked> parked;
    auto it = m_mapNodes.find(nodeKey(group, edgeNode));
    if (it != m_mapNodes.end()) parked.swap(it->second.parked);
    return parked;
}

std::vector<std::pair<std::string, std::string>> CSpbSessionBook::tick(int64_t nowMs) {
    std::vector<std::pair<std::string, std::string>> due;
    for (auto& entry : m_mapNodes) {
        nodeState& n = entry.second;
        if (n.parked.empty() || nowMs - n.parkedSinceMs < m_settings.parkTimeoutMs) continue;
        // The parked births are dropped even when the debounce holds the request back, in which
        // case the node is not listed.
        n.parked.clear();
        if (rebirthDue(n, nowMs)) due.push_back(entry.first);
    }
    return due;
}

// Losing the connection does not prove that the nodes died, so they stay online but questionable:
// deaths or data may be missed meanwhile.
std::vector<std::pair<std::string, std::string>> CSpbSessionBook::connectionLost() {
    std::vector<std::pair<std::string, std::string>> nodes;
    for (auto& entry : m_mapNodes) {
        if (!entry.second.online) continue;
        entry.second.questionable = true;
        nodes.push_back(entry.first);
    }
    return nodes;
}

std::vector<std::pair<std::string, std::string>> CSpbSessionBook::reconnected(int64_t nowMs) {
    std::vector<std::pair<std::string, std::string>> due;
    for (auto& entry : m_mapNodes) {
        // Nodes that are offline are left out. For each node returned the debounce has started, so
        // the caller should send its request now.
        if (entry.second.online && rebirthDue(entry.second, nowMs)) due.push_back(entry.first);
    }
    return due;
}

bool CSpbSessionBook::nodeOnline(const std::string& group, const std::string& edgeNode) const {
    auto it = m_mapNodes.find(nodeKey(group, edgeNode));
    return it != m_mapNodes.end() && it->second.online;
}

bool CSpbSessionBook::deviceOnline(const std::string& group, const std::string& edgeNode,
                                   const std::string& device) const {
    auto it = m_mapNodes.find(nodeKey(group, edgeNode));
    return it != m_mapNodes.end() && it->second.online &&
           it->second.devicesOnline.count(device) > 0;
}

bool CSpbSessionBook::nodeQuestionable(const std::string& group,
                                       const std::string& edgeNode) const {
    auto it = m_mapNodes.find(nodeKey(group, edgeNode));
    // A node's death does not clear the flag, so an offline node can still be questionable; an
    // unknown node is not.
    return it != m_mapNodes.end() && it->second.questionable;
}

size_t CSpbSessionBook::nodesOnline() const {
    size_t count = 0;
    for (const auto& entry : m_mapNodes)
        count += entry.second.online ? 1 : 0;
    return count;
}

size_t CSpbSessionBook::devicesOnline() const {
    size_t count = 0;
    for (const auto& entry : m_mapNodes)
        count += entry.second.online ? entry.second.devicesOnline.size() : 0;
    return count;
}

}  // namespace sparkplug
}  // namespace vyx_platform
