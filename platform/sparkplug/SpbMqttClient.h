// The host's MQTT connection (libmosquitto) on a thread of its own: connect
// with the STATE death as will, subscribe the groups, publish the retained
// STATE birth with the same time stamp, reconnect with backoff, and on stop
// publish the STATE death before a clean disconnect.
//
//   CSpbMqttClient client(config, handler);   // handler outlives client
//   client.start();                           // the thread connects and serves
//   ...                                       // handler.onMessage(...) on that thread
//   client.stop();                            // or ~CSpbMqttClient: joins
//
// The handler's calls, and publish(), happen on the client's thread only.
// Failures are logged where they are detected: a refused or lost connection
// at WARN, bad credentials, a refused authorisation or a TLS failure (bad
// certificate) at ERROR; a failure repeating the previous one is counted and
// summarised when the connection comes back.
#ifndef QORVANE_PLATFORM_SPARKPLUG_SPBMQTTCLIENT_H
#define QORVANE_PLATFORM_SPARKPLUG_SPBMQTTCLIENT_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/ThreadAnnotations.h"
#include "platform/sparkplug/SpbConfig.h"

struct mosquitto;
struct mosquitto_message;

namespace vyx_platform {
namespace sparkplug {

class ISpbMqttHandler {
  public:
    virtual ~ISpbMqttHandler() = default;
    // A message of a subscribed topic.
    virtual void onMessage(const std::string& topic, const void* payload, size_t size) = 0;
    // Called about every 100 ms while connected.
    virtual void onIdle(int64_t nowMs) = 0;
    // The session with the broker is up (subscribed, STATE birth sent);
    // `again` after an earlier one was lost.
    virtual void onConnected(int64_t nowMs, bool again) = 0;
    // An established session with the broker was lost.
    virtual void onConnectionLost() = 0;
};

class CSpbMqttClient {
  public:
    CSpbMqttClient(const spbConfig& config, ISpbMqttHandler& handler);
    ~CSpbMqttClient();  // stop()
    CSpbMqttClient(const CSpbMqttClient&) = delete;
    CSpbMqttClient& operator=(const CSpbMqttClient&) = delete;

    // Starts the thread; 0, or 1 when the client cannot be created (logged).
    int start();
    // Publishes the STATE death, disconnects and joins. Harmless twice.
    void stop();

    // From the handler (the client's thread): queues one message at QoS 0
    // (commands), sent once the current callback has returned (libmosquitto
    // is not entered again from its own callbacks); 0 when queued, 1 when
    // not connected (logged at WARN). A failed send is logged at WARN.
    int publish(const std::string& topic, const std::string& payload);
    // From the handler: queues the STATE birth again (after a stale STATE
    // death of this host was delivered).
    void republishBirth();
    uint64_t stateTimestamp() const { return m_ullStateTs.load(); }

    bool connected() const { return m_bConnected.load(); }
    unsigned long long connects() const { return m_ullConnects.load(); }

  private:
    void run();
    bool connectOnce();  // true once connected, subscribed and the birth sent
    void serve();        // until the connection fails or stop
    void disconnectClean();
    void flushPending();  // sends what publish() and republishBirth() queued
    void failure(bool error, const std::string& what);
    bool waitBackoff(int ms);  // false when stopping
    bool stopping() const;
    std::string stateJson(bool online) const;

    static void onConnect(struct mosquitto*, void* self, int rc);
    static void onDisconnect(struct mosquitto*, void* self, int rc);
    static void onMessageCb(struct mosquitto*, void* self, const struct mosquitto_message* msg);

    const spbConfig m_config;
    ISpbMqttHandler& m_handler;
    struct mosquitto* m_ptrMosq = nullptr;  // owned; used by the client's thread only after start

    mutable vyx_service::CMutex m_mutex;  // guards the stop flag and the thread
    std::condition_variable_any m_cv;
    bool m_bStop GUARDED_BY(m_mutex) = false;
    std::thread m_thread GUARDED_BY(m_mutex);

    std::atomic<bool> m_bConnected{false};
    std::atomic<uint64_t> m_ullStateTs{0};
    std::atomic<unsigned long long> m_ullConnects{0};
    struct outgoing {
        std::string topic;
        std::string payload;
        int qos;
        bool retain;
    };
    // Client thread only:
    std::vector<outgoing> m_vecPending;   // queued by the handler, sent by the loop
    int m_iConnack = -1;                  // CONNACK result of the current attempt, -1 before
    std::string m_strLastFailure;         // the failure last logged
    unsigned long long m_ullRepeats = 0;  // failures since, equal to it
};

}  // namespace sparkplug
}  // namespace vyx_platform

#endif  // QORVANE_PLATFORM_SPARKPLUG_SPBMQTTCLIENT_H
