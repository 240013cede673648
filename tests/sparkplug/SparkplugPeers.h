// The other side of the Sparkplug B host in tests: Debian's mosquitto on a
// free loopback port, a raw edge node (libmosquitto, every byte chosen by
// the test) and Eclipse Tahu's JavaScript edge node (tahu_edge.mjs).
//
//   MosquittoBroker broker;                      // started, stopped by the destructor
//   RawEdge edge(broker.port(), "plant", "e1");  // connects with its NDEATH as will
//   edge.publish("spBv1.0/plant/NBIRTH/e1", encodeSpbPayload(p));
//   edge.die();                                  // the broker publishes the will
//   TahuEdge tahu(broker.port(), "plant", "t1"); // node tahu_edge.mjs
//   tahu.send("data 25.5");
#ifndef QORVANE_TESTS_SPARKPLUG_SPARKPLUGPEERS_H
#define QORVANE_TESTS_SPARKPLUG_SPARKPLUGPEERS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/RedisServer.h"

namespace qorvane_test {

// Debian's mosquitto, listening on 127.0.0.1 only. `extraConf` lines are
// appended to its configuration (e.g. a password file).
class MosquittoBroker {
  public:
    explicit MosquittoBroker(const std::string& extraConf = "allow_anonymous true\n")
        : m_conf(extraConf) {
        char tmpl[] = "/tmp/qorvane-mqtt-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_dir = tmpl;
        for (int attempt = 0; attempt < 10; ++attempt) {
            if (startOn(freeLoopbackPort())) return;
        }
        throw std::runtime_error("mosquitto did not come up");
    }
    ~MosquittoBroker() {
        stop();
        if (std::system(("rm -rf '" + m_dir + "'").c_str()) != 0) {
            // A leftover temporary directory is harmless.
        }
    }
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    int port() const { return m_port; }
    pid_t pid() const { return m_pid; }
    const std::string& dir() const { return m_dir; }
    // Starts a stopped broker again on its port.
    void restart() {
        stop();
        if (!startOn(m_port)) throw std::runtime_error("mosquitto did not come back");
    }
    void stop() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

  private:
    bool startOn(int port) {
        m_port = port;
        std::ofstream(m_dir + "/mosquitto.conf")
            << "listener " << m_port << " 127.0.0.1\n"
            << "persistence false\nlog_dest stderr\n"
            << "log_type error\nlog_type warning\nlog_type notice\n"
            << m_conf;
        m_pid = ::fork();
        if (m_pid == 0) {
            // The broker may drop root's rights: its log is a descriptor
            // opened before.
            const int log = ::open((m_dir + "/mosquitto.log").c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (log >= 0) {
                ::dup2(log, 1);
                ::dup2(log, 2);
            }
            ::execlp("mosquitto", "mosquitto", "-c", (m_dir + "/mosquitto.conf").c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (eventually([&] { return accepting(); }, std::chrono::seconds(5))) return true;
        stop();
        return false;
    }
    bool accepting() const {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) return false;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(m_port));
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        ::close(fd);
        return ok;
    }

    std::string m_conf;
    std::string m_dir;
    int m_port = 0;
    pid_t m_pid = -1;
};

// An MQTT client on its own libmosquitto thread: publishes what the test
// encodes and keeps every message of the topics it subscribed.
class RawEdge {
  public:
    // Connects (MQTT 5, so that die() can make the broker send the will);
    // `will` is published on `willTopic` when the client dies.
    RawEdge(int port, const std::string& clientId, const std::string& willTopic = "",
            const std::string& will = "") {
        static std::once_flag once;
        std::call_once(once, [] { mosquitto_lib_init(); });
        m_mosq = mosquitto_new(clientId.c_str(), true, this);
        if (m_mosq == nullptr) throw std::runtime_error("mosquitto_new failed");
        mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_message_callback_set(m_mosq, &RawEdge::onMessage);
        if (!willTopic.empty()) {
            mosquitto_will_set(m_mosq, willTopic.c_str(), static_cast<int>(will.size()),
                               will.data(), 1, false);
        }
        if (mosquitto_connect(m_mosq, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(m_mosq) != MOSQ_ERR_SUCCESS) {
            mosquitto_destroy(m_mosq);
            throw std::runtime_error("raw MQTT client could not connect");
        }
    }
    ~RawEdge() {
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, false);
        mosquitto_destroy(m_mosq);
    }
    RawEdge(const RawEdge&) = delete;
    RawEdge& operator=(const RawEdge&) = delete;

    void subscribe(const std::string& filter) {
        const size_t before = subscribed();
        mosquitto_subscribe_callback_set(m_mosq, &RawEdge::onSubscribe);
        mosquitto_subscribe(m_mosq, nullptr, filter.c_str(), 1);
        eventually([&] { return subscribed() > before; }, std::chrono::seconds(5));
    }
    // QoS 1 (the default) keeps the order of one client's messages at the
    // broker. 0 when the message was queued.
    int publish(const std::string& topic, const std::string& payload, bool retain = false,
                int qos = 1) {
        return mosquitto_publish(m_mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                 payload.data(), qos, retain);
    }
    // Messages queued but not yet sent: a publisher's back-pressure.
    bool busy() const { return mosquitto_want_write(m_mosq); }
    // Ends the connection so that the broker publishes the will (MQTT 5
    // reason "disconnect with will message"), as when the process dies.
    void die() { mosquitto_disconnect_v5(m_mosq, 4, nullptr); }

    struct message {
        std::string topic;
        std::string payload;
        bool retained;
    };
    std::vector<message> messages() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    size_t count(const std::string& topic) const {
        size_t n = 0;
        for (const message& m : messages())
            n += m.topic == topic ? 1 : 0;
        return n;
    }

  private:
    size_t subscribed() const { return m_subscribed.load(); }
    static void onSubscribe(struct mosquitto*, void* self, int, int, const int*) {
        ++static_cast<RawEdge*>(self)->m_subscribed;
    }
    static void onMessage(struct mosquitto*, void* self, const struct mosquitto_message* msg) {
        auto* edge = static_cast<RawEdge*>(self);
        std::lock_guard<std::mutex> lock(edge->m_mutex);
        edge->m_messages.push_back(message{msg->topic,
                                           std::string(static_cast<const char*>(msg->payload),
                                                       static_cast<size_t>(msg->payloadlen)),
                                           msg->retain});
    }

    struct mosquitto* m_mosq = nullptr;
    mutable std::mutex m_mutex;
    std::vector<message> m_messages;  // guarded by m_mutex
    std::atomic<size_t> m_subscribed{0};
};

// Eclipse Tahu's edge node (tests/sparkplug/tahu_edge.mjs) as a child
// process: commands on its standard input, its reports in a file.
class TahuEdge {
  public:
    TahuEdge(int port, const std::string& group, const std::string& edgeNode) {
        char tmpl[] = "/tmp/qorvane-tahu-XXXXXX";
        const int fd = ::mkstemp(tmpl);
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        m_out = tmpl;
        int in[2];
        if (::pipe(in) != 0) throw std::runtime_error("pipe failed");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::close(in[1]);
            const std::string script =
                std::string(QORVANE_SOURCE_DIR) + "/tests/sparkplug/tahu_edge.mjs";
            const std::string url = "mqtt://127.0.0.1:" + std::to_string(port);
            ::execlp("node", "node", script.c_str(), url.c_str(), group.c_str(), edgeNode.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fd);
        ::close(in[0]);
        m_in = in[1];
    }
    ~TahuEdge() {
        kill();
        if (m_in >= 0) ::close(m_in);
        std::remove(m_out.c_str());
    }
    TahuEdge(const TahuEdge&) = delete;
    TahuEdge& operator=(const TahuEdge&) = delete;

    void send(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(m_in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            throw std::runtime_error("tahu edge: write failed");
        }
    }
    // SIGKILL: the socket closes without DISCONNECT, the broker sends the will.
    void kill() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    std::string output() const {
        std::ifstream in(m_out);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    size_t reports(const std::string& word) const {
        const std::string text = output();
        size_t n = 0;
        for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
            ++n;
        return n;
    }

  private:
    pid_t m_pid = -1;
    int m_in = -1;
    std::string m_out;
};

}  // namespace qorvane_test

#endif  // QORVANE_TESTS_SPARKPLUG_SPARKPLUGPEERS_H
