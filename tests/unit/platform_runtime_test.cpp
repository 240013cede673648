// The platform runtime stand-in: control socket, process manager and
// redundancy manager, driven the way the service and operators use them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ProcMng.h"
#include "platform/RedundantMng.h"
#include "platform/local/LocalPlatform.h"
#include "tests/support/RedisServer.h"

namespace vyx_platform {
namespace {

// platform.xml in a private configuration directory (read once per process).
class RuntimeEnv : public ::testing::Environment {
  public:
    void SetUp() override {
        // mkdtemp replaces the six X's in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/qorvane-rt-XXXXXX";
        dir = ::mkdtemp(tmpl);
        socket = dir + "/ctl.sock";
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the variable points the platform at it.
        std::ofstream(dir + "/platform.xml")
            << "<config><node><role>slave</role></node><control><socket>" << socket
            << "</socket></control></config>";
        ::setenv("QORVANE_CONFIG_DIR", dir.c_str(), 1);
    }
    void TearDown() override {
        const std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup failed";
    }
    std::string dir;
    std::string socket;
};
// Registered during static initialisation, so SetUp runs before the first test. GoogleTest owns
// and deletes the object; this pointer only gives the tests access to the paths.
RuntimeEnv* g_env = static_cast<RuntimeEnv*>(::testing::AddGlobalTestEnvironment(new RuntimeEnv));

// A client of the control socket.
class CtlClient {
  public:
    // Keeps the result of connect for connected(), because ASSERT macros return from the function
    // and can't be used in a constructor.
    explicit CtlClient(const std::string& path) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address is zeroed and one byte is held back, so the path stays terminated. The paths
        // used here are 31 characters long, well within sun_path.
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        // A missing reply makes recv fail after five seconds, and the test then fails on an empty
        // line instead of hanging.
        timeval tv{5, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~CtlClient() { ::close(m_fd); }
    bool connected() const { return m_connected; }
    // Sends raw bytes and returns the next reply line ("" on EOF).
    std::string request(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
            // connection closed by the peer into an error instead of a SIGPIPE that would kill the
            // test process.
            const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            // A failed send still goes on to read: the server may refuse an oversized request
            // before all of it is sent, and its reply is what the test wants.
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        return readLine();
    }
    // Bytes after the line end stay in m_buf for the next call, so two replies arriving in one
    // recv are returned one by one. End of file, timeout and error all give "".
    std::string readLine() {
        while (m_buf.find('\n') == std::string::npos) {
            char b[4096];
            const ssize_t n = ::recv(m_fd, b, sizeof(b), 0);
            if (n <= 0) return "";
            m_buf.append(b, static_cast<size_t>(n));
        }
        const size_t nl = m_buf.find('\n');
        std::string line = m_buf.substr(0, nl);
        m_buf.erase(0, nl + 1);
        return line;
    }

  private:
    int m_fd;
    bool m_connected = false;
    std::string m_buf;
};

// Records the roles in order of delivery. The mutex lets the test poll while a callback arrives on
// another thread, and calls() returns a copy so that nothing is read outside the lock.
class RecordingSwitch : public CRedundantSwitchInterface {
  public:
    int redundantSwitch(bool master, bool slave) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.emplace_back(master, slave);
        return 0;
    }
    std::vector<std::pair<bool, bool>> calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

  private:
    std::mutex m_mutex;
    std::vector<std::pair<bool, bool>> m_calls;
};

class QuitRecorder : public CProcessQuitInterface {
  public:
    int toQuit() override {
        // Stored before the counter goes up: the test waits for the atomic m_calls and only then
        // reads m_thread, so the increment publishes this plain field.
        m_thread = std::this_thread::get_id();
        ++m_calls;
        return 0;
    }
    std::atomic<int> m_calls{0};
    std::thread::id m_thread;
};

TEST(PlatformRuntime, ControlSocketServesStatusRoleQuitAndRefusesBadInput) {
    // Declared before `proc`, which is given its address, so it is destroyed after the test's own
    // reference to the manager.
    QuitRecorder quit;
    SProcessInfoKey key;
    key.procName = "qorvane";
    key.procParam = "-a test";
    std::shared_ptr<CProcMngInterface> proc = getProcMngInstance(key);
    ASSERT_TRUE(proc);
    ASSERT_EQ(proc->setCallback(&quit), 0);

    struct stat st {};
    ASSERT_EQ(::stat(g_env->socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto redundancy = getRedundantMngInstance(1, 1, "node");
    ASSERT_TRUE(redundancy);
    auto sw = std::make_shared<RecordingSwitch>();
    ASSERT_EQ(redundancy->setCallback(sw), 0);
    // Waits for the call, and stops the test if it never comes, because the next line indexes the
    // first element.
    ASSERT_TRUE(qorvane_test::eventually([&] { return sw->calls().size() == 1; }));
    EXPECT_EQ(sw->calls()[0], std::make_pair(false, true)) << "initial role from platform.xml";

    CtlClient ctl(g_env->socket);
    ASSERT_TRUE(ctl.connected());
    proc->updateProcessInfo(true, false, true);
    // rfind with position 0 matches only at the start, so this checks a prefix and the reply may
    // carry more fields. The values are those just passed to updateProcessInfo.
    EXPECT_EQ(ctl.request("{\"cmd\":\"status\"}\n")
                  .rfind("{\"ok\":true,\"running\":true,\"master\":false,\"slave\":true", 0),
              0u);

    const struct {
        const char* line;
        const char* reply;
    } bad[] = {
        {"not json\n", "{\"ok\":false,\"error\":\"malformed request: expected one JSON object\"}"},
        {"[1,2]\n", "{\"ok\":false,\"error\":\"malformed request: expected one JSON object\"}"},
        {"{\"x\":1}\n", "{\"ok\":false,\"error\":\"missing \\\"cmd\\\"\"}"},
        {"{\"cmd\":\"fly\"}\n", "{\"ok\":false,\"error\":\"unknown cmd: fly\"}"},
        {"{\"cmd\":\"role\",\"master\":1}\n",
         "{\"ok\":false,\"error\":\"\\\"master\\\" and \\\"slave\\\" must be booleans\"}"},
    };
    // All the bad lines share one connection, so a reply left over or missing would shift every
    // later comparison.
    for (const auto& c : bad)
        EXPECT_EQ(ctl.request(c.line), c.reply) << c.line;

    // The connection stays usable after errors; a role switch is delivered.
    EXPECT_EQ(ctl.request("{\"cmd\":\"role\",\"master\":true,\"slave\":false}\n"), "{\"ok\":true}");
    ASSERT_TRUE(qorvane_test::eventually([&] { return sw->calls().size() == 2; }));
    EXPECT_EQ(sw->calls()[1], std::make_pair(true, false));

    EXPECT_EQ(ctl.request("{\"cmd\":\"quit\"}\n"), "{\"ok\":true}");
    ASSERT_TRUE(qorvane_test::eventually([&] { return quit.m_calls == 1; }));
    EXPECT_NE(quit.m_thread, std::this_thread::get_id()) << "quit runs on the manager's thread";

    // Over 1 MiB without a line end: refused and the connection closed.
    CtlClient big(g_env->socket);
    const std::string huge(1024 * 1024 + 10, 'x');
    EXPECT_EQ(big.request(huge), "{\"ok\":false,\"error\":\"request line longer than 1 MiB\"}");
    EXPECT_EQ(big.readLine(), "");

    // After cancelCallback no switch is delivered any more.
    redundancy->cancelCallback();
    // The request is still answered with ok; only the delivery to the callback has ended.
    EXPECT_EQ(ctl.request("{\"cmd\":\"role\",\"master\":false,\"slave\":false}\n"),
              "{\"ok\":true}");
    // Absence can only be seen by waiting: the count must stay at 2 for the whole 300 ms.
    EXPECT_TRUE(qorvane_test::staysFalse([&] { return sw->calls().size() != 2u; },
                                         std::chrono::milliseconds(300)));

    proc->unregisterProcess();
    // A second unregister is harmless and reports success.
    EXPECT_EQ(proc->unregisterProcess(), 0);
    proc.reset();
    EXPECT_NE(::access(g_env->socket.c_str(), F_OK), 0) << "socket file removed";
}

}  // namespace
}  // namespace vyx_platform
