// CPackedAlm: one mirrored alarm as the alarm mirror holds it.
//
// The mirror holds every live alarm for the whole run, 100 000 and more, so
// a record keeps none of its texts as a string of its own. The four texts
// (content, sound files, key tag, graph name) are kept once, in one
// allocation, already in the form they take in the record's JSON text
// (quoted and escaped, the sound files as their array), and the numbers as
// numbers: about two thirds of the space an almItem takes with its
// separately allocated strings. The JSON text is put together from these
// when it is written; it is byte for byte almItemToJson of the almItem the
// record was packed from (message/AlmJsonMsg.h), also after confirm(),
// which gives the record a new id and status as cfmAlmItem does.
//
//   almItem scratch;                        // reused: its strings keep their capacity
//   fillAlmItem(info, ++counter, scratch);
//   CPackedAlm alarm(scratch);
//   std::string json;
//   alarm.json(json);                       // the text of "alm:in:<id>"
//   auto scores = alarm.indexScores();      // in almIndexKeys() order
//   uint64_t oldId = 0;
//   if (alarm.confirm(++counter, oldId)) ... // confirmed: remove oldId, write alarm
//
// The platform's uuid is not part of the record (the mirror keys its map
// by it). Copies are deep.
#ifndef QORVANE_ALARM_CPACKEDALM_H
#define QORVANE_ALARM_CPACKEDALM_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "alarm/AlmItem.h"
#include "message/AlmRecord.h"

namespace vyx_service {

class CPackedAlm {
  public:
    explicit CPackedAlm(const almItem& item);
    CPackedAlm(const CPackedAlm& other);
    CPackedAlm& operator=(const CPackedAlm& other);
    CPackedAlm(CPackedAlm&&) noexcept = default;
    CPackedAlm& operator=(CPackedAlm&&) noexcept = default;
    ~CPackedAlm() = default;

    uint64_t id() const { return m_ullId; }
    // A fresh id for the same version (renumbering).
    void setId(uint64_t id) { m_ullId = id; }
    int32_t status() const { return m_iStatus; }

    // The confirm transition of cfmAlmItem: status 0 becomes 2 and 1
    // becomes 3, the record takes `newId` and hands out its previous id in
    // `oldId`; true. Any other status changes nothing; false.
    bool confirm(uint64_t newId, uint64_t& oldId);

    // Replaces `out` with the record's JSON text.
    void json(std::string& out) const;
    // Scores in the order of almIndexKeys(): priority, region, location,
    // alarm type, device type, time stamp, status.
    std::array<int64_t, kAlmIndexCount> indexScores() const;

  private:
    // Length of the four texts (the last one ends at the NUL).
    size_t textSize() const;

    uint64_t m_ullId;
    int64_t m_llTimeStamp;
    int32_t m_iAlmType;
    int32_t m_iAlmStatus;
    int32_t m_iStatus;
    int32_t m_iDomainId;
    int32_t m_iLocationId;
    int32_t m_iAppId;
    int32_t m_iPriority;
    int32_t m_iIfAckOnRtn;
    int32_t m_iDelActOnAck;
    int32_t m_iIfNeverAlmOnRtn;
    int32_t m_iIfWaterAlm;
    int32_t m_iDevType;
    int32_t m_iRegionId;
    // Where the sound files, the key tag and the graph name start in the
    // texts; the content starts at 0.
    uint32_t m_uSoundAt;
    uint32_t m_uKeyAt;
    uint32_t m_uGraphAt;
    // The four texts as JSON values, one after another, then a NUL (no
    // escaped text holds one: control characters are written as escapes).
    std::unique_ptr<char[]> m_ptrText;
};

}  // namespace vyx_service

#endif  // QORVANE_ALARM_CPACKEDALM_H
