/*
 * Runs client handlers one at a time on a thread of their own, fed from a queue that a source
 * fills. A resume puts in the full list, later changes are appended behind it, and the loop in
 * run() takes entries from the front and calls the client without holding the lock. The flags in
 * State steer that loop, and the condition variable is signalled when they change in a way a
 * waiter must see. State is held through a shared pointer, so the loop can still finish after the
 * queue object has been destroyed from one of its own handlers.
 */
#include "platform/local/AlmDelivery.h"

#include <chrono>
#include <exception>

#include "platform/PlatformLog.h"

namespace vyx_platform {
namespace local {

void offerFullToAll(const std::vector<CDeliveryQueue*>& queues, Delivery full,
                    const std::function<Delivery()>& makeFull) {
    for (size_t i = 0; i < queues.size(); ++i) {
        // With three queues, 0 and 1 get copies and 2 takes the original; with no queues the list
        // is simply dropped.
        if (i + 1 == queues.size()) {
            queues[i]->offer(std::move(full), makeFull);
        } else {
            queues[i]->offer(full, makeFull);
        }
    }
}

Delivery delayedDelivery(Delivery full, int delayMs) {
    if (delayMs <= 0) return full;
    // The sleep is part of the delivery, so whoever queues it is not held up, but suspend(true)
    // also waits for it to end.
    return [full, delayMs](vyx_service::CAlmApiForAlmClt& client) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        full(client);
    };
}

CDeliveryQueue::CDeliveryQueue(vyx_service::CAlmApiForAlmClt& client)
    : m_client(client), m_state(std::make_shared<State>()) {}

CDeliveryQueue::~CDeliveryQueue() {
    quit();
}

bool CDeliveryQueue::resumed() const {
    vyx_service::CMutexLock lock(m_state->mutex);
    return m_state->resumed;
}

void CDeliveryQueue::startWith(Delivery full) {
    vyx_service::CMutexLock lock(m_state->mutex);
    if (m_state->quitting) {
        return;
    }
    // Changes still queued are older than this full list, so running them after it would bring
    // back outdated state.
    m_state->queue.clear();
    m_state->queue.push_back(std::move(full));
    m_state->resumed = true;
    if (!m_thread.joinable()) {
        m_thread = std::thread(&CDeliveryQueue::run, m_state, &m_client);
        // The new thread first needs the mutex held here, so the id is stored before any handler
        // can call suspend().
        m_state->thread = m_thread.get_id();
    }
    m_state->cv.notify_all();
}

void CDeliveryQueue::offer(Delivery change, const std::function<Delivery()>& makeFull) {
    vyx_service::CMutexLock lock(m_state->mutex);
    if (!m_state->resumed || m_state->quitting) {
        return;
    }
    // At 9999 pending the change is appended, making 10000; the next one finds 10000 and leaves a
    // single full list. makeFull runs under this queue's lock, so it must not call back into the
    // queue.
    if (m_state->queue.size() >= kDeliveryQueueLimit) {
        // The client lags far behind: one full list replaces the backlog
        // (and this change, which the full list already holds).
        LOG_WARN("报警/事件客户端积压%d条未投递的变化，改为投递全部列表",
                 static_cast<int>(m_state->queue.size()));
        m_state->queue.clear();
        m_state->queue.push_back(makeFull());
    } else {
        m_state->queue.push_back(std::move(change));
    }
    m_state->cv.notify_all();
}

void CDeliveryQueue::suspend(bool wait) {
    vyx_service::CMutexUniqueLock lock(m_state->mutex);
    m_state->resumed = false;
    m_state->queue.clear();
    // On the delivery thread, running stays true until the current handler returns, so waiting
    // here would never end.
    if (wait && std::this_thread::get_id() != m_state->thread) {
        while (m_state->running)
            m_state->cv.wait(lock);
    }
}

void CDeliveryQueue::quit() {
    std::thread thread;
    {
        vyx_service::CMutexLock lock(m_state->mutex);
        m_state->quitting = true;
        m_state->resumed = false;
        m_state->queue.clear();
        // Taking the thread out under the lock makes a repeated quit() harmless: the destructor's
        // call after an explicit one finds nothing to join.
        thread = std::move(m_thread);
        m_state->cv.notify_all();
    }
    if (!thread.joinable()) {
        return;
    }
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();  // destroyed from its own handler: the loop ends by itself
    } else {
        // Joined without the lock, because the loop has to take it to see quitting.
        thread.join();
    }
}

void CDeliveryQueue::run(std::shared_ptr<State> state, vyx_service::CAlmApiForAlmClt* client) {
    vyx_service::CMutexUniqueLock lock(state->mutex);
    for (;;) {
        while (!state->quitting && !(state->resumed && !state->queue.empty()))
            state->cv.wait(lock);
        if (state->quitting) {
            return;
        }
        // Once taken out, a delivery is beyond the reach of queue.clear(), so a suspend() without
        // wait may return while it still runs.
        Delivery delivery = std::move(state->queue.front());
        state->queue.pop_front();
        state->running = true;
        lock.unlock();
        // An exception leaving the thread function would terminate the process; it is logged and
        // the next delivery goes ahead.
        try {
            delivery(*client);
        } catch (const std::exception& e) {
            LOG_ERROR("报警/事件客户端处理函数抛出异常: %s", e.what());
        } catch (...) {
            LOG_ERROR("报警/事件客户端处理函数抛出未知异常");
        }
        delivery = nullptr;  // the message copy goes before the lock is taken again
        lock.lock();
        state->running = false;
        state->cv.notify_all();
    }
}

}  // namespace local
}  // namespace vyx_platform

// ---------------------------------------------------------------------------
// CAlmApiForAlmClt: everything but the constructors, which pick the source
// (AlarmService.cpp, EventService.cpp).

vyx_service::CAlmApiForAlmClt::Impl::Impl(CAlmApiForAlmClt& client,
                                          vyx_platform::local::CDeliverySource& source)
    : m_source(source), m_queue(client) {
    m_source.attach(m_queue);
}

vyx_service::CAlmApiForAlmClt::Impl::~Impl() {
    // Detaching comes first so that the source has let go of the queue before its thread ends and
    // its memory goes away.
    m_source.detach(m_queue);
    m_queue.quit();
}

namespace vyx_service {

CAlmApiForAlmClt::~CAlmApiForAlmClt() = default;

int CAlmApiForAlmClt::suspendThread(bool wait) {
    m_ptrImpl->m_queue.suspend(wait);
    return 0;
}

int CAlmApiForAlmClt::resumeThread() {
    m_ptrImpl->m_source.resumeClient(m_ptrImpl->m_queue);
    return 0;
}

// The defaults ignore what they receive.
void CAlmApiForAlmClt::handleAllAlmMsg(int, vyx_idlfile::SAlmCltAddAlm&) {}
void CAlmApiForAlmClt::handleAddAlmMsg(vyx_idlfile::SAlmCltAddAlm&) {}
void CAlmApiForAlmClt::handleCfmAlmMsg(vyx_idlfile::SAlmCltCfmAlm&) {}
void CAlmApiForAlmClt::handleDelAlmMsg(vyx_idlfile::SAlmCltDelAlm&) {}
void CAlmApiForAlmClt::handleReleaseAlmMsg(vyx_idlfile::SAlmCltReleaseAlm&) {}
void CAlmApiForAlmClt::handleLinkWave2AlmMsg(vyx_idlfile::SAlmCltLinkWave2Alm&) {}

}  // namespace vyx_service
