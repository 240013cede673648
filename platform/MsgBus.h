// The platform message bus (vyx_net) as the service uses it.
//
// In-process: an endpoint (CMbCommunicator) subscribes channels; a message
// published on a channel is copied into the queue of every endpoint
// subscribed to it. Each queue is bounded (platform.xml bus/queue_limit,
// default 10000); on overflow the oldest message is dropped and counted.
#ifndef QORVANE_PLATFORM_MSGBUS_H
#define QORVANE_PLATFORM_MSGBUS_H

#include <cstdint>
#include <memory>
#include <string>

namespace vyx_net {

// Brings the bus up for this process; true when usable. Harmless twice.
bool initMsgBus(const std::string& process, const std::string& instance, bool flag);
// Releases the bus; harmless twice (the second call also returns true).
bool releaseMsgBus();

class CMbMessage {
  public:
    CMbMessage() = default;
    int getChannelID() const { return m_nChannel; }
    int getMsgType() const { return m_nType; }
    const char* getDataPtr() const { return m_strData.data(); }
    uint64_t getDataSize() const { return m_strData.size(); }

    void setChannelID(int channel) { m_nChannel = channel; }
    void setMsgType(int type) { m_nType = type; }
    void setData(std::string data) { m_strData = std::move(data); }

  private:
    int m_nChannel = 0;     // bus channel the message was published on
    int m_nType = 0;        // message type within the channel
    std::string m_strData;  // payload bytes
};

class CMbCommunicator {
  public:
    // Both arguments are accepted and ignored (the service passes null).
    CMbCommunicator(const char* name, const int* option);
    virtual ~CMbCommunicator();
    CMbCommunicator(const CMbCommunicator&) = delete;
    CMbCommunicator& operator=(const CMbCommunicator&) = delete;

    // Subscribes a channel; true when subscribed (also when it already was).
    bool addSub(int domain, int channel);
    // Removes a channel; channel 0 removes all. True when removed.
    bool delSub(int domain, int channel);
    // Takes one message, waiting up to timeoutMs (0: do not wait). False when
    // none came in time.
    bool recvMsg(CMbMessage& msg, int timeoutMs);
    // Publishes to every endpoint subscribed to `channel`: the payload goes
    // into each one's queue (moved into the last one's, so that a caller
    // that gives it up pays no copy for a single endpoint); a full queue
    // drops its oldest message first (counted by droppedMessages()). True
    // also when no endpoint listens.
    static bool sendMsg(int channel, int type, std::string payload);

    struct Impl;  // the endpoint's queue and channels (opaque)

  private:
    std::shared_ptr<Impl> m_ptrImpl;
};

// Messages dropped by full queues since the bus came up.
uint64_t droppedMessages();

}  // namespace vyx_net

#endif  // QORVANE_PLATFORM_MSGBUS_H
