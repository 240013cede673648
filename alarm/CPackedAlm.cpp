/*
 * Packs an almItem into plain numbers plus one buffer of ready-escaped JSON texts, and builds the
 * record's JSON from them on demand. The constructor writes the texts back to back and notes where
 * each starts; json() cuts the buffer at those offsets and puts the fixed frame and the numbers
 * around the pieces. Id and status stay outside the buffer, so confirm() and setId() never touch
 * the texts. The offsets and the buffer belong together and are copied or moved as a unit.
 */
#include "alarm/CPackedAlm.h"

#include <rapidjson/writer.h>

#include <charconv>
#include <cstring>

#include "message/JsonStringStream.h"

namespace vyx_service {
namespace {

using TextWriter = rapidjson::Writer<JsonStringStream>;

// The JSON around the texts and numbers (message/AlmJsonMsg.h).
constexpr char kOpen[] = "{\"content\":";
constexpr char kSound[] = ",\"soundFile\":";
constexpr char kKey[] = ",\"keyIdTag\":";
constexpr char kGraph[] = ",\"graphName\":";
constexpr char kOther[] = ",\"sourceTag\":\"\",\"other\":[";
constexpr char kClose[] = "]}";
// Each sizeof also counts the literal's NUL, so this is slightly more than the frame needs; it
// only sizes a reserve.
constexpr size_t kFrameBytes = sizeof(kOpen) + sizeof(kSound) + sizeof(kKey) + sizeof(kGraph) +
                               sizeof(kOther) + sizeof(kClose);
// The fifteen numbers with their commas, at most.
constexpr size_t kNumberBytes = 15 * 21;
// Capacity the packing buffer keeps between records.
constexpr size_t kKeptTextBytes = 64 * 1024;

// Appends one text as a JSON string value, written by the writer (and so
// escaped) exactly as almItemToJson writes it. The same writer type as
// there; for UTF-8 in and out without validation it cannot fail.
void appendText(TextWriter& w, JsonStringStream& os, const std::string& text) {
    // A rapidjson writer accepts one root value per document, so it is reset before each text.
    w.Reset(os);
    w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

template <class Number>
void appendNumber(std::string& out, Number value) {
    // The longest 64-bit value takes 20 characters, sign included. to_chars writes no NUL, so the
    // length comes from res.ptr.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof(buf), value);
    out.append(buf, res.ptr);
}

template <class Number>
void appendNext(std::string& out, Number value) {
    out.push_back(',');
    appendNumber(out, value);
}

}  // namespace

CPackedAlm::CPackedAlm(const almItem& item)
    : m_ullId(item.id),
      m_llTimeStamp(item.time_stamp),
      m_iAlmType(item.alm_type),
      m_iAlmStatus(item.alm_status),
      m_iStatus(item.status),
      m_iDomainId(item.domain_id),
      m_iLocationId(item.location_id),
      m_iAppId(item.app_id),
      m_iPriority(item.priority),
      m_iIfAckOnRtn(item.if_ack_on_rtn),
      m_iDelActOnAck(item.del_act_on_ack),
      m_iIfNeverAlmOnRtn(item.if_never_alm_on_rtn),
      m_iIfWaterAlm(item.if_water_alm),
      m_iDevType(item.dev_type),
      m_iRegionId(item.region_id) {
    // Built in a local string first: its escaped length is known only once
    // written. Thread-local, so that packing a full list allocates once.
    thread_local std::string texts;
    // The buffer still holds the texts of the last record packed on this thread.
    texts.clear();
    JsonStringStream os(texts);
    TextWriter w(os);
    appendText(w, os, item.content);
    // Example: content ab, no sound files, key tag k and an empty graph name give pieces of 4, 2,
    // 3 and 2 bytes, so the offsets become 4, 6 and 9 and the buffer takes 12 bytes with its NUL.
    m_uSoundAt = static_cast<uint32_t>(texts.size());
    w.Reset(os);
    w.StartArray();
    for (const std::string& file : item.sound_file) {
        w.String(file.data(), static_cast<rapidjson::SizeType>(file.size()));
    }
    w.EndArray();
    m_uKeyAt = static_cast<uint32_t>(texts.size());
    appendText(w, os, item.key_id_tag);
    m_uGraphAt = static_cast<uint32_t>(texts.size());
    appendText(w, os, item.graph_name);
    m_ptrText.reset(new char[texts.size() + 1]);
    std::memcpy(m_ptrText.get(), texts.c_str(), texts.size() + 1);
    if (texts.capacity() > kKeptTextBytes) {
        // clear() would keep the capacity; swapping with an empty temporary gives it up.
        std::string().swap(texts);  // one huge alarm does not keep its size for good
    }
}

CPackedAlm::CPackedAlm(const CPackedAlm& other)
    : m_ullId(other.m_ullId),
      m_llTimeStamp(other.m_llTimeStamp),
      m_iAlmType(other.m_iAlmType),
      m_iAlmStatus(other.m_iAlmStatus),
      m_iStatus(other.m_iStatus),
      m_iDomainId(other.m_iDomainId),
      m_iLocationId(other.m_iLocationId),
      m_iAppId(other.m_iAppId),
      m_iPriority(other.m_iPriority),
      m_iIfAckOnRtn(other.m_iIfAckOnRtn),
      m_iDelActOnAck(other.m_iDelActOnAck),
      m_iIfNeverAlmOnRtn(other.m_iIfNeverAlmOnRtn),
      m_iIfWaterAlm(other.m_iIfWaterAlm),
      m_iDevType(other.m_iDevType),
      m_iRegionId(other.m_iRegionId),
      m_uSoundAt(other.m_uSoundAt),
      m_uKeyAt(other.m_uKeyAt),
      m_uGraphAt(other.m_uGraphAt) {
    const size_t size = other.textSize() + 1;
    m_ptrText.reset(new char[size]);
    std::memcpy(m_ptrText.get(), other.m_ptrText.get(), size);
}

CPackedAlm& CPackedAlm::operator=(const CPackedAlm& other) {
    // The copy is complete before it is moved in, so a failed allocation leaves this record as it
    // was.
    if (this != &other) {
        *this = CPackedAlm(other);
    }
    return *this;
}

size_t CPackedAlm::textSize() const {
    // Only the last text is scanned, as its start is known. Needs a buffer: a moved-from record
    // has none and must not be copied or written.
    return m_uGraphAt + std::strlen(m_ptrText.get() + m_uGraphAt);
}

bool CPackedAlm::confirm(uint64_t newId, uint64_t& oldId) {
    if (m_iStatus != 0 && m_iStatus != 1) {
        return false;
    }
    oldId = m_ullId;
    m_ullId = newId;
    m_iStatus = m_iStatus == 0 ? 2 : 3;
    return true;
}

void CPackedAlm::json(std::string& out) const {
    const char* text = m_ptrText.get();
    const size_t end = textSize();
    out.clear();
    // An upper bound, so the appends below do not reallocate: a number takes at most 20 characters
    // plus a comma.
    out.reserve(kFrameBytes + end + kNumberBytes);
    out += kOpen;
    out.append(text, m_uSoundAt);
    out += kSound;
    out.append(text + m_uSoundAt, m_uKeyAt - m_uSoundAt);
    out += kKey;
    out.append(text + m_uKeyAt, m_uGraphAt - m_uKeyAt);
    out += kGraph;
    out.append(text + m_uGraphAt, end - m_uGraphAt);
    out += kOther;
    // The array carries no names, so position alone identifies a number; the order must stay that
    // of almItemToJson. The first number goes in without a comma.
    appendNumber(out, m_ullId);
    appendNext(out, m_iAlmType);
    appendNext(out, m_iAlmStatus);
    appendNext(out, m_iStatus);
    appendNext(out, m_llTimeStamp);
    appendNext(out, m_iDomainId);
    appendNext(out, m_iLocationId);
    appendNext(out, m_iAppId);
    appendNext(out, m_iPriority);
    appendNext(out, m_iIfAckOnRtn);
    appendNext(out, m_iDelActOnAck);
    appendNext(out, m_iIfNeverAlmOnRtn);
    appendNext(out, m_iIfWaterAlm);
    appendNext(out, m_iDevType);
    appendNext(out, m_iRegionId);
    out += kClose;
}

std::array<int64_t, kAlmIndexCount> CPackedAlm::indexScores() const {
    return {{m_iPriority, m_iRegionId, m_iLocationId, m_iAlmType, m_iDevType, m_llTimeStamp,
             m_iStatus}};
}

}  // namespace vyx_service
