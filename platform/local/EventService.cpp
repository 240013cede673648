/*
 * Keeps a bounded list of events and hands it to the queues of attached clients, either as a whole
 * or batch by batch. One mutex covers the history, its bound and the client list, so batches enter
 * the history and are offered to the queues in the same order. A queue is attached first and gets
 * its starting history in resumeClient(). Deliveries own a copy of their events and need no access
 * to the history when they run. The control commands go through the same public methods as other
 * callers.
 */
#include "platform/local/EventService.h"

#include <algorithm>
#include <utility>

#include "platform/PlatformLog.h"
#include "platform/local/AlarmService.h"
#include "platform/local/ControlFields.h"
#include "platform/local/LocalPlatform.h"

namespace vyx_platform {
namespace local {
namespace {

using vyx_idlfile::SEvtInfoToEvtClt;

// Reads one event of an "event.add" request; "" or the error text.
std::string parseEvent(const rapidjson::Value& value, const std::string& where,
                       SEvtInfoToEvtClt& info) {
    const std::string notObject = expectObject(value, where);
    if (!notObject.empty()) {
        return notObject;
    }
    // The three variables are reused from field to field. Each setter runs only when its own read
    // returned true, so a value left by an earlier field is not stored in a later one.
    CControlFields f(value, where);
    std::string text;
    int32_t number = 0;
    int64_t wide = 0;
    if (f.string("key_id_tag", text)) info.set_key_id_tag(text);
    if (f.string("content", text)) info.set_content(text);
    if (f.int32("alm_type", number)) info.set_alm_type(number);
    if (f.int32("alm_status", number)) info.set_alm_status(number);
    if (f.int32("domain_id", number)) info.set_domain_id(number);
    if (f.int32("location_id", number)) info.set_location_id(number);
    if (f.int32("app_id", number)) info.set_app_id(number);
    if (f.int32("priority", number)) info.set_priority(number);
    if (f.int32("region_id", number)) info.set_region_id(number);
    if (f.int32("dev_type", number)) info.set_dev_type(number);
    if (f.int64("time_stamp", wide)) info.set_time_stamp(wide);
    // Keep this list in step with the reads above when a field is added.
    f.onlyKnown({"key_id_tag", "content", "alm_type", "alm_status", "domain_id", "location_id",
                 "app_id", "priority", "region_id", "dev_type", "time_stamp"});
    return f.error();
}

void writeCount(ControlReplyWriter& reply, size_t count) {
    reply.Key("events");
    reply.Uint64(count);
}

// An event client behind the base reference (only event clients attach to
// the event service); null otherwise.
vyx_service::CAlmApiForEvtClt* eventClient(vyx_service::CAlmApiForAlmClt& client) {
    return dynamic_cast<vyx_service::CAlmApiForEvtClt*>(&client);
}

}  // namespace

// The control handlers registered by the constructor capture this, so the object has to outlive
// them. The local static makes the construction, and with it the registration, happen once even if
// threads race here.
CLocalEventService& CLocalEventService::instance() {
    static CLocalEventService* const service = new CLocalEventService();
    return *service;
}

CLocalEventService::CLocalEventService() : m_nLimit(kDefaultHistoryLimit) {
    const int limit = platformInt("event", "history_limit", static_cast<int>(kDefaultHistoryLimit));
    // Tested while still an int: -1 cast to size_t would be an enormous bound.
    if (limit >= 1) {
        m_nLimit = static_cast<size_t>(limit);
    } else {
        LOG_ERROR("platform.xml event/history_limit 必须大于0, 使用缺省值 %d",
                  static_cast<int>(kDefaultHistoryLimit));
    }
    registerControlHandler(
        "event.add", [this](const rapidjson::Value& req, ControlReplyWriter& reply) -> std::string {
            CControlFields f(req, "");
            const rapidjson::Value* list = f.array("events", true);
            f.onlyKnown({"cmd", "events"});
            // The list pointer is used only after this check has passed.
            if (!f.ok()) {
                return f.error();
            }
            // Parsed aside, so an error in the third entry, reported under "events[2]", returns
            // before addEvents() has changed anything.
            std::vector<SEvtInfoToEvtClt> events(list->Size());
            for (rapidjson::SizeType i = 0; i < list->Size(); ++i) {
                const std::string err =
                    parseEvent((*list)[i], "events[" + std::to_string(i) + "]", events[i]);
                if (!err.empty()) {
                    return err;
                }
            }
            addEvents(events);
            // The size of the history, not the number added: with a full history of 10000, adding
            // 5 still answers 10000. It is read under a new lock, so adds from other threads may
            // be counted.
            writeCount(reply, size());
            return "";
        });
    registerControlHandler(
        "event.full",
        [this](const rapidjson::Value& req, ControlReplyWriter& reply) -> std::string {
            CControlFields f(req, "");
            f.onlyKnown({"cmd"});
            if (!f.ok()) {
                return f.error();
            }
            redeliverFull();
            writeCount(reply, size());
            return "";
        });
}

// Copies the whole history, so its cost grows with the bound. The lambda is mutable because the
// handler takes the message by non-const reference.
Delivery CLocalEventService::fullDelivery(int reason) const {
    vyx_idlfile::SEvtCltAddEvt msg;
    msg.mutable_evt_info()->Reserve(static_cast<int>(m_history.size()));
    for (const SEvtInfoToEvtClt& e : m_history) {
        *msg.add_evt_info() = e;
    }
    // The list moves into the delivery: a large list is not held twice.
    return [reason, msg = std::move(msg)](vyx_service::CAlmApiForAlmClt& client) mutable {
        if (auto* events = eventClient(client)) {
            events->handleAllEvtMsg(reason, msg);
        }
    };
}

// With a bound of 3 and events 1 to 5 in the list, 1 and 2 go and 3 to 5 stay.
void CLocalEventService::trim() {
    while (m_history.size() > m_nLimit) {
        m_history.pop_front();
    }
}

void CLocalEventService::addEvents(const std::vector<SEvtInfoToEvtClt>& events) {
    // Built before the lock is taken, to hold it for less time. It carries the full batch even
    // when trim() drops part of it: with a bound of 3, a batch of 5 is offered whole while the
    // history keeps its last 3.
    vyx_idlfile::SEvtCltAddEvt msg;
    for (const SEvtInfoToEvtClt& e : events) {
        *msg.add_evt_info() = e;
    }
    vyx_service::CMutexLock lock(m_mutex);
    for (const SEvtInfoToEvtClt& e : events) {
        m_history.push_back(e);
    }
    trim();
    const Delivery change = [msg](vyx_service::CAlmApiForAlmClt& client) mutable {
        if (auto* evtClient = eventClient(client)) {
            evtClient->handleAddEvtMsg(msg);
        }
    };
    // The history is already updated here, so a full list built for an overflowing queue includes
    // this batch as far as the bound allows.
    for (CDeliveryQueue* queue : m_vecClient) {
        // offer() calls it at once, in this locked scope.
        queue->offer(change, [this]() REQUIRES(m_mutex) { return fullDelivery(FULL_ON_OVERFLOW); });
    }
}

void CLocalEventService::redeliverFull() {
    vyx_service::CMutexLock lock(m_mutex);
    // Without clients the copy of the history is saved.
    if (m_vecClient.empty()) {
        return;
    }
    offerFullToAll(m_vecClient, fullDelivery(FULL_ON_REQUEST),
                   [this]() REQUIRES(m_mutex) { return fullDelivery(FULL_ON_REQUEST); });
}

// The inner scope ends before redeliverFull(), which takes m_mutex itself. An add from another
// thread can come in between, and is then part of the list redelivered.
void CLocalEventService::clear() {
    {
        vyx_service::CMutexLock lock(m_mutex);
        m_history.clear();
    }
    redeliverFull();
}

void CLocalEventService::setHistoryLimit(size_t limit) {
    vyx_service::CMutexLock lock(m_mutex);
    // A limit of 0 becomes 1. Lowering the bound from 10000 to 100 drops up to 9900 events at
    // once, and clients are not told.
    m_nLimit = std::max<size_t>(limit, 1);
    trim();
}

std::vector<SEvtInfoToEvtClt> CLocalEventService::events() const {
    vyx_service::CMutexLock lock(m_mutex);
    return std::vector<SEvtInfoToEvtClt>(m_history.begin(), m_history.end());
}

size_t CLocalEventService::size() const {
    vyx_service::CMutexLock lock(m_mutex);
    return m_history.size();
}

size_t CLocalEventService::historyLimit() const {
    vyx_service::CMutexLock lock(m_mutex);
    return m_nLimit;
}

// Only the address is kept, so the queue must be detached before it is destroyed. Nothing is sent
// here.
void CLocalEventService::attach(CDeliveryQueue& queue) {
    vyx_service::CMutexLock lock(m_mutex);
    m_vecClient.push_back(&queue);
}

// Once this returns, the loops over m_vecClient no longer reach the queue, since they run under
// the same mutex. Detaching an unknown queue changes nothing.
void CLocalEventService::detach(CDeliveryQueue& queue) {
    vyx_service::CMutexLock lock(m_mutex);
    m_vecClient.erase(std::remove(m_vecClient.begin(), m_vecClient.end(), &queue),
                      m_vecClient.end());
}

// The snapshot and the start share one locked scope, so no add can fall between them and be lost
// or sent twice. A queue already resumed is left alone and gets no second history.
void CLocalEventService::resumeClient(CDeliveryQueue& queue) {
    vyx_service::CMutexLock lock(m_mutex);
    if (!queue.resumed()) {
        queue.startWith(delayedDelivery(fullDelivery(FULL_ON_RESUME),
                                        platformInt("event", "resume_delay_ms", 0)));
    }
}

}  // namespace local
}  // namespace vyx_platform

// ---------------------------------------------------------------------------
// The event client: attached to the event service; it receives no alarms.

vyx_service::CAlmApiForAlmClt::CAlmApiForAlmClt(bool /*flag*/, EClientKind kind)
    : m_ptrImpl(std::make_unique<Impl>(
          *this, kind == EClientKind::Event
                     ? static_cast<vyx_platform::local::CDeliverySource&>(
                           vyx_platform::local::CLocalEventService::instance())
                     : vyx_platform::local::CLocalAlarmService::instance())) {}

namespace vyx_service {

// The Event kind makes the base constructor pick the event service as the source instead of the
// alarm service.
CAlmApiForEvtClt::CAlmApiForEvtClt(bool flag) : CAlmApiForAlmClt(flag, EClientKind::Event) {}
CAlmApiForEvtClt::~CAlmApiForEvtClt() = default;

// Empty bodies: a message whose handler a subclass leaves as it is gets dropped.
void CAlmApiForEvtClt::handleAllAlmMsg(int, vyx_idlfile::SAlmCltAddAlm&) {}
void CAlmApiForEvtClt::handleAddAlmMsg(vyx_idlfile::SAlmCltAddAlm&) {}
void CAlmApiForEvtClt::handleCfmAlmMsg(vyx_idlfile::SAlmCltCfmAlm&) {}
void CAlmApiForEvtClt::handleDelAlmMsg(vyx_idlfile::SAlmCltDelAlm&) {}
void CAlmApiForEvtClt::handleReleaseAlmMsg(vyx_idlfile::SAlmCltReleaseAlm&) {}
void CAlmApiForEvtClt::handleLinkWave2AlmMsg(vyx_idlfile::SAlmCltLinkWave2Alm&) {}
void CAlmApiForEvtClt::handleAllEvtMsg(int, vyx_idlfile::SEvtCltAddEvt&) {}
void CAlmApiForEvtClt::handleAddEvtMsg(vyx_idlfile::SEvtCltAddEvt&) {}
void CAlmApiForEvtClt::handleLinkWave2EvtMsg(vyx_idlfile::SAlmCltLinkWave2Alm&) {}

}  // namespace vyx_service
