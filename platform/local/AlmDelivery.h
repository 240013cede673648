// Delivery machinery behind CAlmApiForAlmClt / CAlmApiForEvtClt in the local
// platform stand-in.
//
// Every client object owns one CDeliveryQueue: a queue of pending deliveries
// and a delivery thread that runs them, one at a time, against the client.
// A CDeliverySource (the alarm or the event service) feeds the queues of the
// clients attached to it:
//
//   service:  lock own list -> queue.startWith(full list)   on resume
//                           -> queue.offer(change, ...)     on each change
//   client:   queue.suspend(wait) / destruction
//
// Lock order: the source's lock, then a queue's lock; a queue's lock is never
// held while a handler runs. The delivery thread is created by the first
// startWith(), i.e. by the first resume, never while the client object is
// still being constructed.
#ifndef QORVANE_PLATFORM_LOCAL_ALMDELIVERY_H
#define QORVANE_PLATFORM_LOCAL_ALMDELIVERY_H

#include "platform/local/StandInOnly.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "common/ThreadAnnotations.h"
#include "platform/AlmClient.h"

namespace vyx_platform {
namespace local {

// One delivery: calls one handler of the client with its own message copy.
using Delivery = std::function<void(vyx_service::CAlmApiForAlmClt& client)>;

// Reason codes passed to handleAllAlmMsg / handleAllEvtMsg.
enum : int {
    FULL_ON_RESUME = 0,    // first delivery after resumeThread()
    FULL_ON_REQUEST = 1,   // the full list was asked for again (control "*.full")
    FULL_ON_OVERFLOW = 2,  // too many changes were pending: replaced by the full list
};

// `full` run after a wait of `delayMs` on the delivery thread: a service
// that is slow to hand out its full list after a client resumes (platform.xml
// alarm/resume_delay_ms, event/resume_delay_ms; 0, the default, is no wait).
Delivery delayedDelivery(Delivery full, int delayMs);

class CDeliveryQueue;
// Offers one full list to every queue: each but the last gets a copy, the
// last takes the list itself; a queue that must collapse its pending
// changes makes a new full list with makeFull.
void offerFullToAll(const std::vector<CDeliveryQueue*>& queues, Delivery full,
                    const std::function<Delivery()>& makeFull);

// Pending deliveries per client before they collapse into one full list.
constexpr size_t kDeliveryQueueLimit = 10000;

class CDeliveryQueue {
  public:
    explicit CDeliveryQueue(vyx_service::CAlmApiForAlmClt& client);
    ~CDeliveryQueue();  // quit()
    CDeliveryQueue(const CDeliveryQueue&) = delete;
    CDeliveryQueue& operator=(const CDeliveryQueue&) = delete;

    // --- Source side (called under the source's lock) ---
    bool resumed() const;
    // Resumes delivery with `full` as the only pending delivery; starts the
    // delivery thread on first use. Ignored after quit().
    void startWith(Delivery full);
    // Queues a change when resumed (else drops it: a suspended client gets
    // the full list on its next resume). When kDeliveryQueueLimit changes
    // are pending already, they are all replaced by makeFull().
    void offer(Delivery change, const std::function<Delivery()>& makeFull);

    // --- Client side ---
    // Stops delivery and drops what is pending. With `wait`, returns once no
    // handler runs any more (unless called from a handler).
    void suspend(bool wait);
    // Ends the delivery thread (joined; detached when called from a handler,
    // which then returns into a loop that no longer touches the client).
    void quit();

  private:
    struct State {
        vyx_service::CMutex mutex;  // guards the members below
        std::condition_variable_any cv;
        std::deque<Delivery> queue GUARDED_BY(mutex);  // pending deliveries, in order
        bool resumed GUARDED_BY(mutex) = false;        // deliveries are accepted and run
        bool quitting GUARDED_BY(mutex) = false;       // the thread is to end
        bool running GUARDED_BY(mutex) = false;        // a handler runs now
        std::thread::id thread GUARDED_BY(mutex);      // id of the delivery thread
    };
    static void run(std::shared_ptr<State> state, vyx_service::CAlmApiForAlmClt* client);

    vyx_service::CAlmApiForAlmClt& m_client;  // the owner of this queue
    std::shared_ptr<State> m_state;           // shared with the delivery thread
    std::thread m_thread GUARDED_BY(m_state->mutex);
};

// The service side that feeds client queues.
class CDeliverySource {
  public:
    virtual ~CDeliverySource() = default;
    virtual void attach(CDeliveryQueue& queue) = 0;
    // After detach() returns the source no longer touches the queue.
    virtual void detach(CDeliveryQueue& queue) = 0;
    // Resumes a suspended queue with the full list; no-op when resumed.
    virtual void resumeClient(CDeliveryQueue& queue) = 0;
};

}  // namespace local
}  // namespace vyx_platform

// The client side of one CAlmApiForAlmClt: its queue, attached to a source.
struct vyx_service::CAlmApiForAlmClt::Impl {
    Impl(CAlmApiForAlmClt& client, vyx_platform::local::CDeliverySource& source);
    ~Impl();  // detaches, then ends the delivery thread
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    vyx_platform::local::CDeliverySource& m_source;  // outlives every client
    vyx_platform::local::CDeliveryQueue m_queue;
};

#endif  // QORVANE_PLATFORM_LOCAL_ALMDELIVERY_H
