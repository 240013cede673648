/*
 * Holds the current alarms as serialized messages keyed by uuid and passes changes on to the
 * attached clients' delivery queues. Control commands are parsed in full and then call the same
 * public operations as other code. Adding, confirming and removing update the map and offer the
 * matching delivery under one hold of m_mutex, so queues are offered changes in the order the map
 * took them. Alarm lists travel as serialized pieces that are parsed when the delivery runs. A
 * queue is attached first and gets a full list as its starting point when it is resumed.
 */
#include "platform/local/AlarmService.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "common/MemoryTrim.h"
#include "platform/PlatformLog.h"
#include "platform/local/ControlFields.h"
#include "platform/local/LocalPlatform.h"

namespace vyx_platform {
namespace local {
namespace {

using vyx_idlfile::SAlmInfoToAlmClt;

// Reads one alarm of an "alarm.add" request; "" or the error text.
std::string parseAlarm(const rapidjson::Value& value, const std::string& where,
                       SAlmInfoToAlmClt& info) {
    const std::string notObject = expectObject(value, where);
    if (!notObject.empty()) {
        return notObject;
    }
    CControlFields f(value, where);
    std::string text;
    int32_t number = 0;
    int64_t wide = 0;
    std::vector<std::string> list;
    // An absent field stays unset in the message. The scratch variables are shared between fields,
    // so their content counts only right after a true return. A missing uuid_base64 is no error
    // here; addAlarms refuses an empty one.
    if (f.string("uuid_base64", text)) info.set_uuid_base64(text);
    if (f.string("key_id_tag", text)) info.set_key_id_tag(text);
    if (f.string("content", text)) info.set_content(text);
    if (f.string("graph_name", text)) info.set_graph_name(text);
    if (f.stringArray("sound_file", list)) {
        for (const std::string& file : list) {
            info.add_sound_file(file);
        }
    }
    if (f.int32("alm_type", number)) info.set_alm_type(number);
    if (f.int32("alm_status", number)) info.set_alm_status(number);
    if (f.int32("domain_id", number)) info.set_domain_id(number);
    if (f.int32("location_id", number)) info.set_location_id(number);
    if (f.int32("app_id", number)) info.set_app_id(number);
    if (f.int32("priority", number)) info.set_priority(number);
    if (f.int32("region_id", number)) info.set_region_id(number);
    if (f.int32("dev_type", number)) info.set_dev_type(number);
    if (f.int32("if_water_alm", number)) info.set_if_water_alm(number);
    if (f.int32("if_never_alm_on_rtn", number)) info.set_if_never_alm_on_rtn(number);
    if (f.int32("del_act_on_ack", number)) info.set_del_act_on_ack(number);
    if (f.int32("if_ack_on_rtn", number)) info.set_if_ack_on_rtn(number);
    if (f.int64("time_stamp", wide)) info.set_time_stamp(wide);
    if (f.int32("logic_state", number)) {
        // Checked before the cast so that a number outside the enum is reported against its field
        // instead of being stored.
        if (vyx_idlfile::enAlmLogicState_IsValid(number)) {
            info.set_logic_state(static_cast<vyx_idlfile::enAlmLogicState>(number));
        } else {
            f.fail("logic_state", "unknown logic state " + std::to_string(number));
        }
    }
    // A field read above must also be listed here, or a request that carries it is refused.
    f.onlyKnown({"uuid_base64", "key_id_tag", "content", "graph_name", "sound_file", "alm_type",
                 "alm_status", "domain_id", "location_id", "app_id", "priority", "region_id",
                 "dev_type", "if_water_alm", "if_never_alm_on_rtn", "del_act_on_ack",
                 "if_ack_on_rtn", "time_stamp", "logic_state"});
    return f.error();
}

// Reads one item of an "alarm.confirm" request; "" or the error text. Only the uuid is required: a
// tag or time stamp left empty here is filled in from the stored alarm by confirmAlarms.
std::string parseConfirm(const rapidjson::Value& value, const std::string& where,
                         alarmConfirm& item) {
    const std::string notObject = expectObject(value, where);
    if (!notObject.empty()) {
        return notObject;
    }
    CControlFields f(value, where);
    // string() returns false both for an absent field and for one it rejected. f.ok() tells the
    // two apart, so "missing" does not replace an error already recorded.
    if (!f.string("uuid_base64", item.uuid_base64) && f.ok()) {
        f.fail("uuid_base64", "missing");
    }
    std::string tag;
    if (f.string("key_id_tag", tag)) item.key_id_tag = tag;
    int64_t stamp = 0;
    if (f.int64("time_stamp", stamp)) item.time_stamp = stamp;
    f.onlyKnown({"uuid_base64", "key_id_tag", "time_stamp"});
    return f.error();
}

// Reads the "uuids" list of a delete or release request.
std::string parseUuids(const rapidjson::Value& request, std::vector<std::string>& uuids) {
    CControlFields f(request, "");
    if (!f.stringArray("uuids", uuids) && f.ok()) {
        f.fail("uuids", "missing (expected an array of strings)");
    }
    f.onlyKnown({"cmd", "uuids"});
    return f.error();
}

// Reports how many alarms are held after the command, not how many it touched. The handlers get
// the number from size(), which takes m_mutex anew, so a change made by another thread in between
// is counted too.
void writeCount(ControlReplyWriter& reply, size_t count) {
    reply.Key("alarms");
    reply.Uint64(count);
}

// One serialized alarm as one alm_info entry of a serialized SAlmCltAddAlm
// (the message's encoding is its entries one after another), so a list is
// put together from the stored bytes without parsing them.
constexpr uint32_t kAlmInfoTag = google::protobuf::internal::WireFormatLite::MakeTag(
    vyx_idlfile::SAlmCltAddAlm::kAlmInfoFieldNumber,
    google::protobuf::internal::WireFormatLite::WIRETYPE_LENGTH_DELIMITED);

// Bytes that appendAlmInfo will add for this alarm; the two must agree, because piece capacity is
// planned with this number. With a one-byte tag, a 300-byte alarm needs a two-byte length and
// takes 1 + 2 + 300 = 303 bytes.
size_t almInfoSize(const std::string& alarm) {
    using google::protobuf::io::CodedOutputStream;
    const uint32_t size = static_cast<uint32_t>(alarm.size());
    return CodedOutputStream::VarintSize32(kAlmInfoTag) + CodedOutputStream::VarintSize32(size) +
           size;
}

void appendAlmInfo(std::string& out, const std::string& alarm) {
    using google::protobuf::io::CodedOutputStream;
    uint8_t head[10];  // tag and length, a varint of at most 5 bytes each
    // The wire format of a length-delimited field fixes the order: tag, length, then the bytes.
    // WriteVarint32ToArray returns the position after what it wrote, so end - head is the length
    // of the header actually used.
    uint8_t* end = CodedOutputStream::WriteVarint32ToArray(kAlmInfoTag, head);
    end = CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(alarm.size()), end);
    out.append(reinterpret_cast<const char*>(head), static_cast<size_t>(end - head));
    out += alarm;
}

// A stored alarm, parsed; false (logged) when its bytes do not parse.
bool parseStored(const std::string& bytes, SAlmInfoToAlmClt& alarm) {
    // Parsing first clears what the target held. After a failure it may hold only some of the
    // fields, so the result must be checked before the alarm is treated as complete.
    if (alarm.ParseFromString(bytes)) {
        return true;
    }
    LOG_ERROR("报警服务保存的报警无法解析(%d字节)", static_cast<int>(bytes.size()));
    return false;
}

// A full list is held serialized in pieces of about this size, each of
// whole entries: the delivery lets each piece go as soon as it is parsed,
// and no piece is large enough for the allocator to map it on its own
// (glibc raises its mapping and trimming thresholds to the size of a
// large mapped block once it is freed, and then keeps that much freed
// heap resident).
constexpr size_t kListPiece = 64 * 1024;

// Appends one serialized alarm to the last piece of `pieces`, opening a new
// piece when the last one is full.
void appendToPieces(std::vector<std::string>& pieces, const std::string& alarm) {
    const size_t size = almInfoSize(alarm);
    // An entry is never split. With 65000 bytes in the last piece, a 500-byte entry still fits
    // (65500 of 65536), while a 600-byte one opens a new piece. An entry larger than kListPiece
    // gets a piece to itself.
    if (pieces.empty() || (!pieces.back().empty() && pieces.back().size() + size > kListPiece)) {
        pieces.emplace_back();
        // Reserving the whole capacity at once keeps later appends from reallocating; the maximum
        // covers an entry that is larger than a normal piece.
        pieces.back().reserve(std::max(kListPiece, size));
    }
    appendAlmInfo(pieces.back(), alarm);
}

// A delivery of a message held serialized in pieces (shared by the copies
// offered to several clients): the message is parsed on the delivery thread
// just before `handle` runs, piece by piece; a delivery that is the last
// holder of the pieces frees each one once parsed, and lets its share go
// before the handler runs, so a large list is not held twice meanwhile. A
// delivery runs once (CDeliveryQueue::run). With `trimAfter` the heap the
// message took is handed back to the system once it is freed: a full list
// is tens of megabytes parsed, which the allocator would otherwise keep.
template <class Msg, class Handle>
Delivery parsedOnDelivery(std::vector<std::string> pieces, bool trimAfter, Handle handle) {
    // Copies of the returned function share this one vector but each has its own pointer to it.
    // Resetting that pointer marks only that copy as run and leaves the pieces to the others.
    auto shared = std::make_shared<std::vector<std::string>>(std::move(pieces));
    return [shared, trimAfter, handle](vyx_service::CAlmApiForAlmClt& client) mutable {
        if (!shared) {
            return;  // ran already
        }
        {
            // The message lives in an inner scope so that it is destroyed before trimFreedMemory
            // is called; trimmed earlier, its memory would still be in use.
            Msg msg;
            // The last holder frees the pieces as it goes: no other copy of
            // this delivery exists, and none can be made any more.
            const bool last = shared.use_count() == 1;
            bool parsed = true;
            size_t size = 0;
            for (std::string& piece : *shared) {
                size += piece.size();
                // Merging appends the repeated entries of each piece, so the pieces add up to one
                // list in their original order; ParseFromString would discard the earlier ones.
                // After a failure the remaining pieces are no longer parsed, but are still counted
                // and freed.
                parsed = parsed && msg.MergeFromString(piece);
                if (last) {
                    // Swapping with a temporary releases the buffer itself; clear() may keep the
                    // capacity.
                    std::string().swap(piece);
                }
            }
            shared.reset();
            // One unreadable piece cancels the whole delivery, so a client never takes a partial
            // list for a complete one.
            if (!parsed) {
                LOG_ERROR("报警服务的报警列表无法解析(%d字节)，本次投递取消",
                          static_cast<int>(size));
                return;
            }
            handle(client, msg);
        }
        if (trimAfter) {
            vyx_service::trimFreedMemory();
        }
    };
}

}  // namespace

// Created on first use, by one thread even when several arrive together, and never deleted. The
// control handlers, which capture `this`, and queues that detach late in process exit therefore
// still find a live object.
CLocalAlarmService& CLocalAlarmService::instance() {
    static CLocalAlarmService* const service = new CLocalAlarmService();
    return *service;
}

// Registers one handler per alarm command. A handler reads its whole request before it changes
// anything, so one malformed item leaves the map as it was. It returns "" on success or the error
// text.
CLocalAlarmService::CLocalAlarmService() {
    registerControlHandler(
        "alarm.add", [this](const rapidjson::Value& req, ControlReplyWriter& reply) -> std::string {
            CControlFields f(req, "");
            const rapidjson::Value* list = f.array("alarms", true);
            f.onlyKnown({"cmd", "alarms"});
            // The list pointer may be used only after this test, since a missing array is recorded
            // as an error in f.
            if (!f.ok()) {
                return f.error();
            }
            std::vector<SAlmInfoToAlmClt> alarms(list->Size());
            for (rapidjson::SizeType i = 0; i < list->Size(); ++i) {
                // The position is zero-based: an error in the third alarm starts with "alarms[2]",
                // the form addAlarms uses in its own messages.
                const std::string err =
                    parseAlarm((*list)[i], "alarms[" + std::to_string(i) + "]", alarms[i]);
                if (!err.empty()) {
                    return err;
                }
            }
            std::string error;
            if (addAlarms(alarms, error) != 0) {
                return error;
            }
            writeCount(reply, size());
            return "";
        });
    registerControlHandler(
        "alarm.confirm",
        [this](const rapidjson::Value& req, ControlReplyWriter& reply) -> std::string {
            CControlFields f(req, "");
            const rapidjson::Value* list = f.array("items", true);
            f.onlyKnown({"cmd", "items"});
            if (!f.ok()) {
                return f.error();
            }
            std::vector<alarmConfirm> items(list->Size());
            for (rapidjson::SizeType i = 0; i < list->Size(); ++i) {
                const std::string err =
                    parseConfirm((*list)[i], "items[" + std::to_string(i) + "]", items[i]);
                if (!err.empty()) {
                    return err;
                }
            }
            std::string error;
            if (confirmAlarms(items, error) != 0) {
                return error;
            }
            writeCount(reply, size());
            return "";
        });
    registerControlHandler(
        "alarm.delete",
        [this](const rapidjson::Value& req, ControlReplyWriter& reply) -> std::string {
            std::vector<std::string> uuids;
            std::string error = parseUuids(req, uuids);
            // On success deleteAlarms leaves the error text empty, so the single return below
            // serves both outcomes.
            if (error.empty() && deleteAlarms(uuids, error) == 0) {
                writeCount(reply, size());
            }
            return error;
        });
    registerControlHandler(
        "alarm.release",
        [this](const rapidjson::Value& req, ControlReplyWriter& reply) -> std::string {
            std::vector<std::string> uuids;
            std::string error = parseUuids(req, uuids);
            if (error.empty() && releaseAlarms(uuids, error) == 0) {
                writeCount(reply, size());
            }
            return error;
        });
    registerControlHandler(
        "alarm.full",
        [this](const rapidjson::Value& req, ControlReplyWriter& reply) -> std::string {
            CControlFields f(req, "");
            f.onlyKnown({"cmd"});
            if (!f.ok()) {
                return f.error();
            }
            // With no client attached this does nothing, and the command still succeeds and
            // replies with the count.
            redeliverFull();
            writeCount(reply, size());
            return "";
        });
}

// ---------------------------------------------------------------------------

Delivery CLocalAlarmService::fullDelivery(int reason) const {
    // The stored bytes are copied while the caller holds m_mutex, so the delivery is a snapshot:
    // later changes do not alter it, even if it runs much later.
    std::vector<std::string> pieces;
    for (const auto& entry : m_mapAlarm) {
        appendToPieces(pieces, entry.second);
    }
    return parsedOnDelivery<vyx_idlfile::SAlmCltAddAlm>(
        std::move(pieces), true,
        [reason](vyx_service::CAlmApiForAlmClt& client, vyx_idlfile::SAlmCltAddAlm& msg) {
            client.handleAllAlmMsg(reason, msg);
        });
}

void CLocalAlarmService::offerToClients(const Delivery& change) {
    // The full list is passed as a function, so the map is copied only if a queue calls for it.
    // Callers must change the map before they offer the change; a full list built here then
    // already includes it.
    for (CDeliveryQueue* queue : m_vecClient) {
        // offer() calls it at once, in this locked scope.
        queue->offer(change, [this]() REQUIRES(m_mutex) { return fullDelivery(FULL_ON_OVERFLOW); });
    }
}

bool CLocalAlarmService::unknownUuid(const std::vector<std::string>& uuids,
                                     std::string& error) const {
    // Stops at the first unknown uuid and names it. An empty list passes, and so does a uuid given
    // twice. The caller keeps m_mutex held, so the answer still holds when it acts on it.
    for (const std::string& uuid : uuids) {
        if (m_mapAlarm.find(uuid) == m_mapAlarm.end()) {
            error = "unknown uuid_base64: " + uuid;
            return true;
        }
    }
    return false;
}

// Adds alarms, replacing a stored one with the same uuid. A uuid given twice in one call keeps its
// last version in the map, while the delivery carries both entries in order. An empty list is
// accepted and still sends clients an empty message.
int CLocalAlarmService::addAlarms(const std::vector<SAlmInfoToAlmClt>& alarms, std::string& error) {
    for (size_t i = 0; i < alarms.size(); ++i) {
        if (alarms[i].uuid_base64().empty()) {
            error = "alarms[" + std::to_string(i) + "].uuid_base64: missing or empty";
            return 1;
        }
    }
    // Serializing and building the pieces comes before the lock, which keeps the time under
    // m_mutex short. A failure here returns before the map is touched, so a call is stored whole
    // or not at all.
    std::vector<std::string> stored(alarms.size());
    std::vector<std::string> pieces;
    for (size_t i = 0; i < alarms.size(); ++i) {
        if (!alarms[i].SerializeToString(&stored[i])) {
            error = "alarms[" + std::to_string(i) + "]: cannot be serialized";
            LOG_ERROR("报警服务无法序列化报警 %s", alarms[i].uuid_base64().c_str());
            return 1;
        }
        appendToPieces(pieces, stored[i]);
    }
    const Delivery change = parsedOnDelivery<vyx_idlfile::SAlmCltAddAlm>(
        std::move(pieces), false,
        [](vyx_service::CAlmApiForAlmClt& client, vyx_idlfile::SAlmCltAddAlm& msg) {
            client.handleAddAlmMsg(msg);
        });
    vyx_service::CMutexLock lock(m_mutex);
    for (size_t i = 0; i < alarms.size(); ++i) {
        // The bytes were already copied into the pieces, so the map can take them over without
        // another copy.
        m_mapAlarm[alarms[i].uuid_base64()] = std::move(stored[i]);
    }
    offerToClients(change);
    return 0;
}

int CLocalAlarmService::confirmAlarms(const std::vector<alarmConfirm>& items, std::string& error) {
    vyx_service::CMutexLock lock(m_mutex);
    // Every uuid is checked before the first change, so an unknown one leaves all alarms
    // unconfirmed. The lock stays held, so the lookups with operator[] below find existing entries
    // and never insert.
    for (const alarmConfirm& item : items) {
        if (m_mapAlarm.find(item.uuid_base64) == m_mapAlarm.end()) {
            error = "unknown uuid_base64: " + item.uuid_base64;
            return 1;
        }
    }
    vyx_idlfile::SAlmCltCfmAlm msg;
    for (const alarmConfirm& item : items) {
        std::string& stored = m_mapAlarm[item.uuid_base64];
        SAlmInfoToAlmClt alarm;
        if (parseStored(stored, alarm)) {
            const vyx_idlfile::enAlmLogicState state = alarm.logic_state();
            // Confirming changes only the acknowledged half of the state: active stays active and
            // returned stays returned. An alarm in another state, such as one already
            // acknowledged, is stored unchanged but still announced to clients.
            if (state == vyx_idlfile::ALS_ACTIVE_UNACKED ||
                state == vyx_idlfile::ALS_RETURNED_UNACKED) {
                alarm.set_logic_state(state == vyx_idlfile::ALS_ACTIVE_UNACKED
                                          ? vyx_idlfile::ALS_ACTIVE_ACKED
                                          : vyx_idlfile::ALS_RETURNED_ACKED);
                // A message that serialized when added serializes again.
                alarm.SerializeToString(&stored);
            }
        }
        // The three repeated fields run in parallel: entry i of each belongs to the same alarm, so
        // every item must add exactly one value to each. A given tag or time stamp goes only into
        // this message; the stored alarm keeps its own.
        msg.add_uuid_base64(item.uuid_base64);
        msg.add_key_id_tag(item.key_id_tag ? *item.key_id_tag : alarm.key_id_tag());
        msg.add_time_stamp(item.time_stamp ? *item.time_stamp : alarm.time_stamp());
    }
    // The message is captured by value and the lambda is mutable because the handler takes it as
    // changeable. Each copy of the delivery thus has its own message.
    offerToClients(
        [msg](vyx_service::CAlmApiForAlmClt& client) mutable { client.handleCfmAlmMsg(msg); });
    return 0;
}

int CLocalAlarmService::deleteAlarms(const std::vector<std::string>& uuids, std::string& error) {
    return removeAlarms(uuids, ERemoval::Delete, error);
}

int CLocalAlarmService::releaseAlarms(const std::vector<std::string>& uuids, std::string& error) {
    return removeAlarms(uuids, ERemoval::Release, error);
}

// Both kinds take the alarms out of the map in the same way and differ only in the client handler
// that is called. One unknown uuid refuses the whole call. For a uuid given twice the second erase
// does nothing, but the message lists it twice.
int CLocalAlarmService::removeAlarms(const std::vector<std::string>& uuids, ERemoval kind,
                                     std::string& error) {
    vyx_service::CMutexLock lock(m_mutex);
    if (unknownUuid(uuids, error)) {
        return 1;
    }
    for (const std::string& uuid : uuids) {
        m_mapAlarm.erase(uuid);
    }
    if (kind == ERemoval::Delete) {
        vyx_idlfile::SAlmCltDelAlm msg;
        for (const std::string& uuid : uuids) {
            msg.add_uuid_base64(uuid);
        }
        offerToClients(
            [msg](vyx_service::CAlmApiForAlmClt& client) mutable { client.handleDelAlmMsg(msg); });
    } else {
        vyx_idlfile::SAlmCltReleaseAlm msg;
        for (const std::string& uuid : uuids) {
            msg.add_uuid_base64(uuid);
        }
        offerToClients([msg](vyx_service::CAlmApiForAlmClt& client) mutable {
            client.handleReleaseAlmMsg(msg);
        });
    }
    return 0;
}

void CLocalAlarmService::redeliverFull() {
    vyx_service::CMutexLock lock(m_mutex);
    // Leaves early to avoid copying every alarm for nobody.
    if (m_vecClient.empty()) {
        return;
    }
    // Both arguments carry the same reason, so a list built again by the function is also reported
    // as requested, not as the result of an overflow.
    offerFullToAll(m_vecClient, fullDelivery(FULL_ON_REQUEST),
                   [this]() REQUIRES(m_mutex) { return fullDelivery(FULL_ON_REQUEST); });
}

// Empties the map and sends clients a full list, whose handler runs even when the list is empty.
// redeliverFull takes m_mutex itself, hence the inner scope. An alarm added between the two steps
// is part of that list.
void CLocalAlarmService::clear() {
    {
        vyx_service::CMutexLock lock(m_mutex);
        m_mapAlarm.clear();
    }
    redeliverFull();
}

std::vector<SAlmInfoToAlmClt> CLocalAlarmService::alarms() const {
    vyx_service::CMutexLock lock(m_mutex);
    std::vector<SAlmInfoToAlmClt> out;
    out.reserve(m_mapAlarm.size());
    for (const auto& entry : m_mapAlarm) {
        SAlmInfoToAlmClt alarm;
        // An entry that cannot be parsed is logged and left out, so the result can be shorter than
        // size().
        if (parseStored(entry.second, alarm)) {
            out.push_back(std::move(alarm));
        }
    }
    return out;
}

size_t CLocalAlarmService::size() const {
    vyx_service::CMutexLock lock(m_mutex);
    return m_mapAlarm.size();
}

size_t CLocalAlarmService::resumedClients() const {
    vyx_service::CMutexLock lock(m_mutex);
    return static_cast<size_t>(std::count_if(m_vecClient.begin(), m_vecClient.end(),
                                             [](CDeliveryQueue* q) { return q->resumed(); }));
}

// Keeps a plain pointer, so the queue must stay alive until detach. No list is sent here; that is
// left to resumeClient. Attaching a queue twice would offer it each change twice.
void CLocalAlarmService::attach(CDeliveryQueue& queue) {
    vyx_service::CMutexLock lock(m_mutex);
    m_vecClient.push_back(&queue);
}

// Offers are made under m_mutex, so once this returns the service no longer touches the queue. A
// queue that was not attached is ignored.
void CLocalAlarmService::detach(CDeliveryQueue& queue) {
    vyx_service::CMutexLock lock(m_mutex);
    m_vecClient.erase(std::remove(m_vecClient.begin(), m_vecClient.end(), &queue),
                      m_vecClient.end());
}

void CLocalAlarmService::resumeClient(CDeliveryQueue& queue) {
    vyx_service::CMutexLock lock(m_mutex);
    // The test, the snapshot and the start share one hold of m_mutex, so no change can slip in
    // between the list and the deliveries that follow it. Resuming a queue that is already resumed
    // does not send the list again.
    if (!queue.resumed()) {
        // The list is built now and not when the configured delay (0 ms by default) has passed, so
        // alarms changed during the delay are not reflected in it.
        queue.startWith(delayedDelivery(fullDelivery(FULL_ON_RESUME),
                                        platformInt("alarm", "resume_delay_ms", 0)));
    }
}

}  // namespace local
}  // namespace vyx_platform

// The alarm client attaches to the alarm service.
vyx_service::CAlmApiForAlmClt::CAlmApiForAlmClt(bool /*flag*/)
    : m_ptrImpl(
          std::make_unique<Impl>(*this, vyx_platform::local::CLocalAlarmService::instance())) {}
