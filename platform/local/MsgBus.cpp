// The in-process message bus: channel subscriptions, bounded per-endpoint
// queues that drop their oldest message on overflow, and the drop counter.
//
// Lock order: the registry lock (g_bus.mutex) before an endpoint's lock.
#include "platform/MsgBus.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/PlatformLog.h"
#include "platform/local/LocalPlatform.h"

namespace vyx_net {

// State of one endpoint, split between two locks: the queue belongs to its own mutex, the channel
// set to the registry's. The registry keeps raw pointers to this object, so it must be unlinked
// before it is destroyed.
struct CMbCommunicator::Impl {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<CMbMessage> queue;  // guarded by mutex; oldest first
    size_t limit = 10000;          // queue bound, fixed at construction
    uint64_t dropped = 0;          // drops of this endpoint; guarded by mutex
    std::set<int> channels;        // guarded by the registry lock
};

namespace {

constexpr int kDefaultQueueLimit = 10000;

// Reverse index of the endpoints' channel sets; both sides change together under this mutex. A
// channel without subscribers has no entry.
struct Registry {
    std::mutex mutex;
    std::map<int, std::vector<CMbCommunicator::Impl*>> subscribers;  // channel -> endpoints
};

Registry& registry() {
    // Never destroyed: endpoints may outlive static destruction order.
    static Registry* reg = new Registry();
    return *reg;
}

std::atomic<uint64_t> g_ullDropped{0};

size_t configuredQueueLimit() {
    const int limit = vyx_platform::local::platformInt("bus", "queue_limit", kDefaultQueueLimit);
    // The bound must be at least 1: with 0, sendMsg would find an empty queue already full and pop
    // from it, and a negative number would turn into a huge size_t.
    if (limit < 1) {
        LOG_WARN("消息总线队列上限配置无效(%d)，使用默认值%d", limit, kDefaultQueueLimit);
        return kDefaultQueueLimit;
    }
    return static_cast<size_t>(limit);
}

// The caller holds the registry lock. Erasing an emptied entry lets sendMsg return early for a
// channel nobody listens to.
void unlinkChannel(Registry& reg, int channel, CMbCommunicator::Impl* impl) {
    auto it = reg.subscribers.find(channel);
    if (it == reg.subscribers.end()) return;
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), impl), list.end());
    if (list.empty()) reg.subscribers.erase(it);
}

}  // namespace

bool initMsgBus(const std::string& process, const std::string& instance, bool /*flag*/) {
    // Registered under a fixed name, so a repeated init replaces the provider instead of writing
    // the member twice.
    vyx_platform::local::registerStatusProvider("bus_dropped",
                                                [](vyx_platform::local::ControlReplyWriter& reply) {
                                                    reply.Key("bus_dropped");
                                                    reply.Uint64(droppedMessages());
                                                });
    LOG_INFO("消息总线已就绪: 进程 %s, 实例 %s", process.c_str(), instance.c_str());
    return true;
}

bool releaseMsgBus() {
    return true;
}

uint64_t droppedMessages() {
    return g_ullDropped.load();
}

CMbCommunicator::CMbCommunicator(const char* /*name*/, const int* /*option*/)
    : m_ptrImpl(std::make_shared<Impl>()) {
    m_ptrImpl->limit = configuredQueueLimit();
}

CMbCommunicator::~CMbCommunicator() {
    // Channel 0 means all channels; this takes the raw pointers out of the registry before the
    // Impl goes away.
    delSub(0, 0);
}

bool CMbCommunicator::addSub(int /*domain*/, int channel) {
    if (channel <= 0) {
        LOG_ERROR("订阅消息总线通道失败，通道号无效: %d", channel);
        return false;
    }
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    // Subscribing twice succeeds but adds no second pointer, which would deliver each message
    // twice.
    if (m_ptrImpl->channels.insert(channel).second) {
        reg.subscribers[channel].push_back(m_ptrImpl.get());
    }
    return true;
}

bool CMbCommunicator::delSub(int /*domain*/, int channel) {
    if (channel < 0) {
        LOG_ERROR("取消订阅消息总线通道失败，通道号无效: %d", channel);
        return false;
    }
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    std::set<int> removed;
    if (channel == 0) {
        removed.swap(m_ptrImpl->channels);
    } else if (m_ptrImpl->channels.erase(channel) > 0) {
        removed.insert(channel);
    }
    for (int ch : removed)
        unlinkChannel(reg, ch, m_ptrImpl.get());
    // Messages of a channel no longer subscribed are not delivered.
    std::lock_guard<std::mutex> qlock(m_ptrImpl->mutex);
    // The registry lock is still held here, so no sender can queue another message of the removed
    // channels after the purge.
    auto& q = m_ptrImpl->queue;
    q.erase(
        std::remove_if(q.begin(), q.end(),
                       [&](const CMbMessage& m) { return removed.count(m.getChannelID()) > 0; }),
        q.end());
    return true;
}

bool CMbCommunicator::recvMsg(CMbMessage& msg, int timeoutMs) {
    Impl& impl = *m_ptrImpl;
    std::unique_lock<std::mutex> lock(impl.mutex);
    // A timeout of 0 or less polls. The predicate rechecks the queue, so a spurious wakeup, or
    // another receiver taking the message first, resumes the wait for the time left.
    if (impl.queue.empty() && timeoutMs > 0) {
        impl.cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [&] { return !impl.queue.empty(); });
    }
    if (impl.queue.empty()) return false;
    msg = std::move(impl.queue.front());
    impl.queue.pop_front();
    return true;
}

bool CMbCommunicator::sendMsg(int channel, int type, std::string payload) {
    struct Drop {
        size_t limit;
        uint64_t endpointDrops;
    };
    // Drops are noted under the locks and logged after their release, so slow logging does not
    // hold up other senders.
    std::vector<Drop> drops;
    Registry& reg = registry();
    {
        std::lock_guard<std::mutex> lock(reg.mutex);
        auto it = reg.subscribers.find(channel);
        if (it == reg.subscribers.end()) return true;  // nobody listens: nothing to deliver
        size_t left = it->second.size();
        // The registry lock covers the whole loop: endpoints cannot be unlinked meanwhile, and
        // concurrent senders reach shared endpoints in one order.
        for (Impl* impl : it->second) {
            CMbMessage msg;
            msg.setChannelID(channel);
            msg.setMsgType(type);
            // Every subscriber but the last gets a copy, and the last takes the original: with
            // three, left counts 2, 1, 0 and the third moves.
            msg.setData(--left == 0 ? std::move(payload) : payload);
            std::lock_guard<std::mutex> qlock(impl->mutex);
            // With limit 3 and queue a, b, c, sending d removes a and leaves b, c, d; the sender
            // does not wait for room.
            if (impl->queue.size() >= impl->limit) {
                impl->queue.pop_front();
                ++impl->dropped;
                g_ullDropped.fetch_add(1);
                drops.push_back({impl->limit, impl->dropped});
            }
            impl->queue.push_back(std::move(msg));
            impl->cv.notify_one();
        }
    }
    for (const Drop& d : drops) {
        // The first drop of an endpoint and every thousandth after it.
        if (d.endpointDrops == 1 || d.endpointDrops % 1000 == 0) {
            LOG_WARN(
                "消息总线接收队列已满(上限%d)，丢弃最旧的消息，通道：%d，本端累计丢弃：%"
                "llu，总计丢弃：%llu",
                static_cast<int>(d.limit), channel,
                static_cast<unsigned long long>(d.endpointDrops),
                static_cast<unsigned long long>(g_ullDropped.load()));
        }
    }
    return true;
}

}  // namespace vyx_net
