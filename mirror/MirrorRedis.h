// Redis machinery shared by the alarm and the event mirror.
//
// Both mirrors keep a local list as the master copy and write it to Redis as
// one string record per entry ("<prefix><id>" -> JSON) plus sorted-set
// indexes (member "<id>", score one field of the record). What they share:
//
//  - CIndexCmds: one command per index key, built in step ("ZADD <key> <score>
//    <member> ..." or "ZREM <key> <member> ..."), optionally sent in batches;
//  - commitWithNotice: a transaction (redis/CRedisTxn.h) ended by the
//    mirror's notice;
//  - CMirrorChange: the incremental transaction (removed ids, written records);
//  - fullDeleteCmd / scanRecordIds: what a full rewrite deletes first.
//
// The connection, the sync state and the supervisor entries are the mirror
// core's (mirror/CMirrorCore.h).
//
// Nothing here locks: each mirror holds its own lock around every handler and
// supervisor entry and calls these helpers under it. Commands are argument
// lists with their final size reserved, so a full rewrite of many records
// costs no per-member reallocation of the list.
#ifndef QORVANE_MIRROR_MIRRORREDIS_H
#define QORVANE_MIRROR_MIRRORREDIS_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mirror/AlmKV.h"
#include "redis/CRedisConMng.h"
#include "redis/CRedisTxn.h"
#include "redis/CWriteFence.h"
#include "redis/RedisCommand.h"

namespace vyx_service {

// Appends the decimal text of a number to `out`.
void appendDecimal(std::string& out, int64_t value);
void appendDecimal(std::string& out, uint64_t value);
// Decimal text of an id, e.g. the index member of a record.
std::string idText(uint64_t id);

// A score as it is written into an index command: the signed decimal of
// `value`, or with `asUnsigned` the unsigned decimal of the same 64 bits.
struct indexScore {
    int64_t value = 0;
    bool asUnsigned = false;
};

// One command per index key, all extended in step.
class CIndexCmds {
  public:
    // Each command opens as "<verb> <key>"; `membersHint` is the expected
    // number of members per command (capacity only).
    CIndexCmds(const std::string& verb, const std::vector<std::string>& keys, size_t membersHint);

    size_t keyCount() const { return m_vecKey.size(); }
    // Adds "<score_i> <member>" to command i; `scores` holds keyCount() entries.
    void addScored(const indexScore* scores, const std::string& member);
    // Adds "<member>" to every command.
    void addMember(const std::string& member);
    // The open commands, in key order.
    const std::vector<redisCommand>& cmds() const { return m_vecCmd; }

    // Drops the open commands (sent by the caller) and opens fresh ones: a
    // caller that cuts a long index into batches sends each batch as it
    // fills instead of keeping them all.
    void reopen() { open(); }

  private:
    void open();

    std::string m_strVerb;               // "ZADD" or "ZREM"
    std::vector<std::string> m_vecKey;   // index keys, in handling order
    size_t m_nArgsHint;                  // arguments reserved per command
    std::vector<redisCommand> m_vecCmd;  // open commands, one per key
};

// "PUBLISH <channel> <message>".
redisCommand noticeCmd(const std::string& channel, const std::string& message);

// Runs `txn` to its end with `notice` as its last command before EXEC: 0
// when every command went through, 1 otherwise. A transaction the server
// discarded because the owner key changed (another node took the writes
// over) is logged as such and is a failure here too.
int commitWithNotice(CRedisTxn& txn, const redisCommand& notice);
// The same for a transaction closed and sent earlier, whose replies
// finish() has read: 0 when `result` is done, 1 otherwise.
int txnOutcome(writeResult result);

// The incremental transaction of a mirror: removes the index members and
// records of `removeId`s, writes the records given to writeRecord with their
// index members, and publishes the notice:
//
//   MULTI, [ZREM per index, DEL of the records] when ids are removed,
//   one SET per record, [ZADD per index] when records are written,
//   PUBLISH <channel> <message>, EXEC.
class CMirrorChange {
  public:
    CMirrorChange(const std::vector<std::string>& indexKeys, const std::string& recordPrefix,
                  size_t removedHint, size_t writtenHint);

    void removeId(uint64_t id);
    // One record: key "<prefix><id>", its JSON text, one score per index key.
    void writeRecord(uint64_t id, std::string json, const indexScore* scores);

    bool hasRemovals() const { return m_bRemoved; }
    const std::vector<almKV>& records() const { return m_vecRecord; }

    // Appends and runs the transaction (manager connected). With `trace`
    // "MULTI" and the notice are logged at DEBUG; `stamp`, when given, adds
    // its commands just before the notice. 0 when it went through.
    int commit(CRedisConMng& con, const redisCommand& notice, bool trace,
               const std::function<void(CRedisTxn&)>& stamp = nullptr) const;

  private:
    std::string m_strPrefix;         // record key prefix
    CIndexCmds m_removes;            // "ZREM <key> <id>..." per index
    redisCommand m_del;              // "DEL <prefix><id>..."
    bool m_bRemoved = false;         // some id was removed
    std::vector<almKV> m_vecRecord;  // records to write, in order
    CIndexCmds m_adds;               // "ZADD <key> <score> <id>..." per index
};

// "DEL <index keys...> <prefix><id> ...".
redisCommand fullDeleteCmd(const std::vector<std::string>& indexKeys,
                           const std::string& recordPrefix, const std::vector<uint64_t>& ids);

// Reads the ids of every record key "<prefix><digits>" that Redis holds,
// whether an index lists it or not (SCAN MATCH, duplicates removed). A full
// rewrite deletes all of them that its list does not write again, so a
// rewrite cut short earlier leaves nothing behind. 0 on success, 1 (logged)
// on failure.
int scanRecordIds(CRedisConMng& con, const std::string& recordPrefix, std::vector<uint64_t>& ids);

}  // namespace vyx_service

#endif  // QORVANE_MIRROR_MIRRORREDIS_H
