/*
 * Runs one MQTT session after another on a single thread. start() prepares the mosquitto handle
 * and launches run(), which alternates connectOnce(), serve() and a growing wait until stop() sets
 * the flag and joins. The library's callbacks fire inside mosquitto_loop on that same thread, so
 * the handler, the outgoing queue and the CONNACK result need no lock; the mutex covers just the
 * stop flag and the thread object. What the handler queues is sent by flushPending() between loop
 * passes.
 */
#include "platform/sparkplug/SpbMqttClient.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/PlatformLog.h"
#include "platform/sparkplug/SpbTopic.h"

namespace vyx_platform {
namespace sparkplug {
namespace {

// Wall clock, for the STATE time stamp and the handler; the steady clock below serves deadlines,
// which a change of the system time must not move.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// For the subscriptions, the will and the STATE messages; commands go out at QoS 0.
constexpr int kQos = 1;
constexpr int kConnackWaitMs = 10000;
constexpr int kFirstBackoffMs = 500;

}  // namespace

CSpbMqttClient::CSpbMqttClient(const spbConfig& config, ISpbMqttHandler& handler)
    : m_config(config), m_handler(handler) {}

CSpbMqttClient::~CSpbMqttClient() {
    // The thread uses the handle without a lock, so it must be joined before the handle is
    // destroyed.
    stop();
    if (m_ptrMosq != nullptr) mosquitto_destroy(m_ptrMosq);
}

int CSpbMqttClient::start() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
    vyx_service::CMutexLock lock(m_mutex);
    // Already running: a second start() changes nothing.
    if (m_thread.joinable()) return 0;
    if (m_ptrMosq == nullptr) {
        // The true asks for a clean session: the broker keeps no subscriptions, so connectOnce()
        // subscribes anew each time. Passing this lets the static callbacks find their object.
        m_ptrMosq = mosquitto_new(m_config.clientId.c_str(), true, this);
        if (m_ptrMosq == nullptr) {
            LOG_ERROR("Sparkplug: 无法创建MQTT客户端 %s: %s", m_config.clientId.c_str(),
                      std::strerror(errno));
            return 1;
        }
        mosquitto_connect_callback_set(m_ptrMosq, &CSpbMqttClient::onConnect);
        mosquitto_disconnect_callback_set(m_ptrMosq, &CSpbMqttClient::onDisconnect);
        mosquitto_message_callback_set(m_ptrMosq, &CSpbMqttClient::onMessageCb);
        if (!m_config.user.empty()) {
            mosquitto_username_pw_set(
                m_ptrMosq, m_config.user.c_str(),
                m_config.password.empty() ? nullptr : m_config.password.c_str());
        }
        if (!m_config.caFile.empty()) {
            const int rc = mosquitto_tls_set(
                m_ptrMosq, m_config.caFile.c_str(), nullptr,
                m_config.certFile.empty() ? nullptr : m_config.certFile.c_str(),
                m_config.keyFile.empty() ? nullptr : m_config.keyFile.c_str(), nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                LOG_ERROR("Sparkplug: TLS设置失败(ca_file %s, cert_file %s): %s",
                          m_config.caFile.c_str(), m_config.certFile.c_str(),
                          mosquitto_strerror(rc));
                // Dropped so that the next start() builds and configures a new handle instead of
                // using one without TLS.
                mosquitto_destroy(m_ptrMosq);
                m_ptrMosq = nullptr;
                return 1;
            }
        }
    }
    // Reset here so that a client can be started again after stop(); the handle is reused.
    m_bStop = false;
    m_thread = std::thread([this] { run(); });
    return 0;
}

void CSpbMqttClient::stop() {
    std::thread thread;
    {
        vyx_service::CMutexLock lock(m_mutex);
        m_bStop = true;
        // The thread is moved out under the lock but joined outside it, because run() takes the
        // same mutex in stopping() and would otherwise never finish. A second call finds an empty
        // thread. Not for use from a handler callback, where the thread would join itself.
        thread.swap(m_thread);
    }
    m_cv.notify_all();
    if (thread.joinable()) thread.join();
}

bool CSpbMqttClient::stopping() const {
    vyx_service::CMutexLock lock(m_mutex);
    return m_bStop;
}

bool CSpbMqttClient::waitBackoff(int ms) {
    vyx_service::CMutexUniqueLock lock(m_mutex);
    // A fixed end time keeps spurious wake-ups from lengthening the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!m_bStop) {
        if (m_cv.wait_until(lock, until) == std::cv_status::timeout) break;
    }
    return !m_bStop;
}

std::string CSpbMqttClient::stateJson(bool online) const {
    // Gives for example {"online":true,"timestamp":1700000000000}. The stamp is the one stored for
    // the current attempt, not the present time.
    return std::string("{\"online\":") + (online ? "true" : "false") +
           ",\"timestamp\":" + std::to_string(m_ullStateTs.load()) + "}";
}

void CSpbMqttClient::failure(bool error, const std::string& what) {
    // Compares the text only, so an unreachable broker is logged once and not at every retry.
    // connectOnce() clears the text on success, and the next outage is logged again.
    if (what == m_strLastFailure) {
        ++m_ullRepeats;
        return;
    }
    m_strLastFailure = what;
    if (error) {
        LOG_ERROR("Sparkplug: 连接MQTT服务器%s:%d失败: %s", m_config.host.c_str(), m_config.port,
                  what.c_str());
    } else {
        LOG_WARN("Sparkplug: 连接MQTT服务器%s:%d失败: %s", m_config.host.c_str(), m_config.port,
                 what.c_str());
    }
}

void CSpbMqttClient::run() {
    int backoff = kFirstBackoffMs;
    while (!stopping()) {
        if (connectOnce()) {
            backoff = kFirstBackoffMs;
            serve();
            // Still connected means that serve() ended because of stop(); the session is then left
            // open for disconnectClean() to publish the death. After a lost connection the flag is
            // false and the loop goes on.
            if (m_bConnected.load() && stopping()) break;  // disconnectClean below
        }
        // A failed attempt may have left a session half open, for instance after a failed
        // subscribe.
        mosquitto_disconnect(m_ptrMosq);
        m_bConnected = false;
        if (!waitBackoff(backoff)) break;
        // Waits run 500, 1000, 2000 ms and so on up to reconnectMaxMs; a successful connection
        // starts them at 500 again.
        backoff = std::min(backoff * 2, m_config.reconnectMaxMs);
    }
    disconnectClean();
}

bool CSpbMqttClient::connectOnce() {
    // Taken once per attempt, before the will is set, so that will, birth and clean death of a
    // session carry the same stamp. The will travels in the CONNECT packet and must be set before
    // mosquitto_connect.
    m_ullStateTs = static_cast<uint64_t>(nowMs());
    const std::string stateTopic = spbStateTopic(m_config.hostId);
    const std::string death = stateJson(false);
    mosquitto_will_set(m_ptrMosq, stateTopic.c_str(), static_cast<int>(death.size()), death.data(),
                       kQos, true);
    // Without this reset the result of an earlier attempt would end the wait below at once.
    m_iConnack = -1;
    errno = 0;
    int rc =
        mosquitto_connect(m_ptrMosq, m_config.host.c_str(), m_config.port, m_config.keepaliveS);
    if (rc != MOSQ_ERR_SUCCESS) {
        if (rc == MOSQ_ERR_TLS) {
            failure(true, "TLS握手失败(证书无效或不受信任, 或服务器不支持TLS)");
        } else if (rc == MOSQ_ERR_ERRNO) {
            failure(false, std::strerror(errno));
        } else {
            failure(false, mosquitto_strerror(rc));
        }
        return false;
    }
    const int64_t deadline = steadyMs() + kConnackWaitMs;
    // Ends on the CONNACK, on stop() or after 10 s; passes of 100 ms keep a stop from waiting
    // long.
    while (m_iConnack < 0 && !stopping() && steadyMs() < deadline) {
        rc = mosquitto_loop(m_ptrMosq, 100, 1);
        // When a CONNACK has arrived, a loop error is left to the check of its code below, which
        // can name the reason for the refusal.
        if (rc != MOSQ_ERR_SUCCESS && m_iConnack < 0) {
            failure(rc == MOSQ_ERR_TLS, rc == MOSQ_ERR_TLS
                                            ? "TLS握手失败(证书无效或不受信任)"
                                            : std::string("连接中断: ") + mosquitto_strerror(rc));
            return false;
        }
    }
    if (m_iConnack < 0) {
        if (!stopping()) failure(false, "服务器未应答CONNECT");
        return false;
    }
    if (m_iConnack != 0) {
        // 4: bad user name or password, 5: not authorised: the operator must act.
        const bool auth = m_iConnack == 4 || m_iConnack == 5;
        failure(auth, std::string("服务器拒绝连接: ") + mosquitto_connack_string(m_iConnack) +
                          (auth ? " (检查sparkplug/user与password)" : ""));
        return false;
    }
    // Subscribing comes before the birth, so that nodes answering the online STATE are not heard
    // too late.
    for (const std::string& group : m_config.groups) {
        const std::string filter = spbGroupFilter(group);
        rc = mosquitto_subscribe(m_ptrMosq, nullptr, filter.c_str(), kQos);
        if (rc != MOSQ_ERR_SUCCESS) {
            failure(false, "订阅" + filter + "失败: " + mosquitto_strerror(rc));
            return false;
        }
    }
    // The host listens to its own STATE as well, which lets the handler notice a stale death and
    // call republishBirth().
    rc = mosquitto_subscribe(m_ptrMosq, nullptr, stateTopic.c_str(), kQos);
    if (rc == MOSQ_ERR_SUCCESS) {
        const std::string birth = stateJson(true);
        rc = mosquitto_publish(m_ptrMosq, nullptr, stateTopic.c_str(),
                               static_cast<int>(birth.size()), birth.data(), kQos, true);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        failure(false, std::string("发布STATE失败: ") + mosquitto_strerror(rc));
        return false;
    }
    const unsigned long long repeats = m_ullRepeats;
    const bool hadFailure = !m_strLastFailure.empty();
    m_strLastFailure.clear();
    m_ullRepeats = 0;
    // Set before onConnected(), because publish() refuses messages while this is false. What the
    // handler queues there goes out in the first pass of serve().
    m_bConnected = true;
    ++m_ullConnects;
    if (hadFailure) {
        LOG_INFO("Sparkplug: 已连接MQTT服务器%s:%d (此前又失败%llu次), 主机%s, %d个组",
                 m_config.host.c_str(), m_config.port, repeats, m_config.hostId.c_str(),
                 static_cast<int>(m_config.groups.size()));
    } else {
        LOG_INFO("Sparkplug: 已连接MQTT服务器%s:%d, 主机%s, %d个组", m_config.host.c_str(),
                 m_config.port, m_config.hostId.c_str(), static_cast<int>(m_config.groups.size()));
    }
    m_handler.onConnected(nowMs(), m_ullConnects.load() > 1);
    return true;
}

void CSpbMqttClient::serve() {
    int64_t lastIdle = steadyMs();
    while (!stopping()) {
        flushPending();
        const int rc = mosquitto_loop(m_ptrMosq, 100, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            // Messages queued for the lost session are dropped, not sent after the reconnect. The
            // flag is cleared before the handler is told, so publish() from onConnectionLost() is
            // refused.
            m_vecPending.clear();
            m_bConnected = false;
            const std::string why = rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno))
                                                         : std::string(mosquitto_strerror(rc));
            LOG_WARN("Sparkplug: 与MQTT服务器%s:%d的连接中断: %s, 将重连", m_config.host.c_str(),
                     m_config.port, why.c_str());
            m_handler.onConnectionLost();
            return;
        }
        const int64_t now = steadyMs();
        // The loop returns early when traffic arrives, so the elapsed time is measured rather than
        // passes counted.
        if (now - lastIdle >= 100) {
            lastIdle = now;
            m_handler.onIdle(nowMs());
        }
    }
}

void CSpbMqttClient::disconnectClean() {
    // Nothing to say goodbye to: the connection was never made or is already lost.
    if (!m_bConnected.load()) return;
    // Sends queued commands ahead of the death.
    flushPending();
    // A clean disconnect does not publish the will: publish the death first.
    const std::string stateTopic = spbStateTopic(m_config.hostId);
    const std::string death = stateJson(false);
    int mid = 0;
    int rc = mosquitto_publish(m_ptrMosq, &mid, stateTopic.c_str(), static_cast<int>(death.size()),
                               death.data(), kQos, true);
    // Let the publish go out (QoS 1: until acknowledged, at most 1 s).
    const int64_t deadline = steadyMs() + 1000;
    while (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(m_ptrMosq) && steadyMs() < deadline)
        rc = mosquitto_loop(m_ptrMosq, 50, 1);
    // Up to three more passes, 60 ms at most in waiting, take in what the broker answers before
    // the disconnect.
    for (int i = 0; i < 3 && rc == MOSQ_ERR_SUCCESS; ++i)
        rc = mosquitto_loop(m_ptrMosq, 20, 1);
    mosquitto_disconnect(m_ptrMosq);
    // One last pass lets the DISCONNECT packet leave.
    mosquitto_loop(m_ptrMosq, 20, 1);
    m_bConnected = false;
    LOG_INFO("Sparkplug: 主机%s已下线(STATE online=false), 与MQTT服务器断开",
             m_config.hostId.c_str());
}

int CSpbMqttClient::publish(const std::string& topic, const std::string& payload) {
    if (!m_bConnected.load()) {
        LOG_WARN("Sparkplug: 未连接MQTT服务器, 未发布%s", topic.c_str());
        return 1;
    }
    // The queue has no lock, hence the client's thread only. 0 means queued, not delivered.
    m_vecPending.push_back(outgoing{topic, payload, 0, false});
    return 0;
}

void CSpbMqttClient::republishBirth() {
    // Retained, so it takes the place of the stale death on the broker; its stamp still matches
    // the will of this session.
    m_vecPending.push_back(outgoing{spbStateTopic(m_config.hostId), stateJson(true), kQos, true});
}

void CSpbMqttClient::flushPending() {
    std::vector<outgoing> pending;
    // The swap empties the queue first; a message that fails to send is logged and not queued
    // again.
    pending.swap(m_vecPending);
    for (const outgoing& o : pending) {
        const int rc = mosquitto_publish(m_ptrMosq, nullptr, o.topic.c_str(),
                                         static_cast<int>(o.payload.size()), o.payload.data(),
                                         o.qos, o.retain);
        if (rc != MOSQ_ERR_SUCCESS) {
            LOG_WARN("Sparkplug: 发布%s失败: %s", o.topic.c_str(), mosquitto_strerror(rc));
        }
    }
}

void CSpbMqttClient::onConnect(struct mosquitto*, void* self, int rc) {
    // Runs inside the mosquitto_loop call of connectOnce(), whose wait ends once this is no longer
    // -1; 0 means accepted.
    static_cast<CSpbMqttClient*>(self)->m_iConnack = rc;
}

void CSpbMqttClient::onDisconnect(struct mosquitto*, void* self, int) {
    static_cast<CSpbMqttClient*>(self)->m_bConnected = false;
}

void CSpbMqttClient::onMessageCb(struct mosquitto*, void* self,
                                 const struct mosquitto_message* msg) {
    if (msg == nullptr || msg->topic == nullptr) return;
    // libmosquitto frees the message after the callback, so a handler that needs the payload later
    // must copy it. An empty message arrives with size 0.
    static_cast<CSpbMqttClient*>(self)->m_handler.onMessage(msg->topic, msg->payload,
                                                            static_cast<size_t>(msg->payloadlen));
}

}  // namespace sparkplug
}  // namespace vyx_platform
