// CRedisConMng: master discovery, single commands and pipelined batches over
// the hiredis synchronous interface. See CRedisConMng.h for the contract.
#include "redis/CRedisConMng.h"

#include <boost/algorithm/string/trim.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "common/RedisLayout.h"
#include "common/ThreadAnnotations.h"
#include "metrics/QvMetrics.h"
#include "platform/PlatformLog.h"
#include "platform/ProcessStop.h"
#include "redis/CRedisCmdLine.h"
#include "redis/CReplyChecker.h"
#include "redis/CSigpipeBlock.h"
#include "redis/RedisReplyGuard.h"
#include "redis/RedisRespFormat.h"
#include "redis/WriterHealth.h"

namespace vyx_service {
namespace {

constexpr int kPacingMs = 1000;               // least duration of a failed connection attempt
constexpr timeval kCommandTimeout{30, 0};     // longest wait for one reply
constexpr timeval kDefaultConnTimeout{1, 0};  // used for a negative configured timeout
constexpr int kTestExpirySec = 3;
const char* const kNoContext = "no connection";
const char* const kEmptyLine = "empty command line";

using Clock = std::chrono::steady_clock;

// Sleeps whatever is left of the one-second pacing since t0; a stopping
// process does not wait for it.
void paceSince(Clock::time_point t0) {
    vyx_platform::sleepUnlessStopping(t0 + std::chrono::milliseconds(kPacingMs));
}

// A negative connect timeout would make hiredis wait without limit.
timeval usableTimeout(const std::string& ip, int port, const timeval& timeout) {
    if (timeout.tv_sec >= 0 && timeout.tv_usec >= 0) return timeout;
    LOG_WARN("redis Ip:[%s] port:[%d]连接超时时间无效(%ld s %ld us)，改用1秒", ip.c_str(), port,
             static_cast<long>(timeout.tv_sec), static_cast<long>(timeout.tv_usec));
    return kDefaultConnTimeout;
}

// The socket of every live manager, so that a stopping process can cut the
// connections that would hold it up (a hung server answers nothing for the
// whole 30 s command timeout). Never destroyed: reached from the stop
// watchdog until exit.
struct liveSocket {
    int fd = -1;        // -1 for none
    bool busy = false;  // a command or reply is on its way
};
struct liveSockets {
    CMutex mutex;
    std::condition_variable_any cv;
    std::map<const CRedisConMng*, liveSocket> fds GUARDED_BY(mutex);  // of every live manager
    bool cut GUARDED_BY(mutex) = false;      // the grace is over: sockets are shut down
    bool exiting GUARDED_BY(mutex) = false;  // the process is exiting: the watchdog ends
    std::thread watchdog;  // started by the stop request (under mutex), joined at exit
};

liveSockets& live() {
    static liveSockets* const sockets = new liveSockets();
    return *sockets;
}

// Time a stopping process leaves the writers to finish what they are doing
// with Redis before their connections are cut.
constexpr std::chrono::milliseconds kStopGrace(1000);

// Shuts down every socket with a command still on its way (an idle one is
// closed by its owner as it stops) and marks the registry cut, so that a
// command begun later, or a socket registered later, fails at once.
void cutAllConnectionsLocked(liveSockets& l) REQUIRES(l.mutex) {
    l.cut = true;
    int count = 0;
    for (const auto& entry : l.fds) {
        if (entry.second.fd >= 0 && entry.second.busy &&
            ::shutdown(entry.second.fd, SHUT_RDWR) == 0)
            ++count;
    }
    if (count != 0) LOG_WARN("进程停止: 切断仍未完成的redis连接 %d 个", count);
}

// Marks the manager's socket busy for its scope (a blocking command or
// read); once the stop has cut the connections, the socket is shut down
// first, so that the command fails at once instead of waiting.
class CBusyMark {
  public:
    explicit CBusyMark(const CRedisConMng* con) : m_pCon(con) { mark(true); }
    ~CBusyMark() { mark(false); }
    CBusyMark(const CBusyMark&) = delete;
    CBusyMark& operator=(const CBusyMark&) = delete;

  private:
    void mark(bool busy) {
        liveSockets& l = live();
        CMutexLock lock(l.mutex);
        const auto it = l.fds.find(m_pCon);
        if (it == l.fds.end()) return;
        it->second.busy = busy;
        if (busy && l.cut && it->second.fd >= 0) ::shutdown(it->second.fd, SHUT_RDWR);
    }
    const CRedisConMng* m_pCon;
};

void joinStopWatchdog() {
    liveSockets& l = live();
    {
        CMutexLock lock(l.mutex);
        l.exiting = true;
    }
    l.cv.notify_all();
    if (l.watchdog.joinable()) l.watchdog.join();
}

// Process-stop hook: after the grace, every connection still open is shut
// down, which ends any command blocked on it at once (as an I/O error).
void startStopWatchdog() {
    liveSockets& l = live();
    CMutexLock lock(l.mutex);
    if (l.watchdog.joinable()) return;
    l.watchdog = std::thread([] {
        liveSockets& ls = live();
        CMutexUniqueLock guard(ls.mutex);
        const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
        while (!ls.exiting && ls.cv.wait_until(guard, deadline) != std::cv_status::timeout) {
        }
        if (ls.exiting) return;
        cutAllConnectionsLocked(ls);
    });
    std::atexit(joinStopWatchdog);
}

void watchProcessStop() {
    static std::once_flag once;
    std::call_once(once, [] { vyx_platform::addProcessStopHook(startStopWatchdog); });
}

}  // namespace

void CRedisConMng::setContext(redisContext* context) {
    ContextPtr old;
    {
        liveSockets& l = live();
        CMutexLock lock(l.mutex);
        const int fd = context != nullptr ? context->fd : -1;
        l.fds[this] = liveSocket{fd, false};
        // Opened while the stop was cutting: of no use any more.
        if (l.cut && fd >= 0) ::shutdown(fd, SHUT_RDWR);
        old = std::move(m_ptrContext);
        m_ptrContext.reset(context);
    }
    // `old` is freed (its socket closed) only now that no cut can reach it.
}

CRedisConMng::CRedisConMng(const std::vector<redisSrvInfo>& servers) : m_vecRedisSrv(servers) {
    watchProcessStop();
}

CRedisConMng::~CRedisConMng() {
    setContext(nullptr);
    liveSockets& l = live();
    CMutexLock lock(l.mutex);
    l.fds.erase(this);
}

int CRedisConMng::connectMaster() {
    if (m_bConnected)
        setRedisDisConnected();  // asked to start over: the old context is replaced below
    // A stopping process makes no new connection: nothing is tried, so
    // nothing is logged or counted however often an owner asks.
    if (!mayConnect()) {
        setContext(nullptr);
        return 1;
    }
    // A failed round lasts at least one second whatever failed (no server,
    // a refused test write, an unusable entry), so that no owner can turn a
    // lasting failure into a busy loop of attempts and log lines.
    const Clock::time_point t0 = Clock::now();
    writerhealth::attemptStarted(m_strHealthWriter);
    m_strLastFailure.clear();
    const int rc = connectMasterOnce();
    if (rc != 0) {
        writerhealth::attemptFailed(m_strHealthWriter, m_strLastFailure.empty()
                                                           ? std::string("no server configured")
                                                           : m_strLastFailure);
        paceSince(t0);
    }
    return rc;
}

int CRedisConMng::connectMasterWhileStopping() {
    m_bWhileStopping = true;
    const int rc = connectMaster();
    m_bWhileStopping = false;
    return rc;
}

bool CRedisConMng::mayConnect() const {
    if (!vyx_platform::processStopRequested()) return true;
    if (!m_bWhileStopping) return false;
    liveSockets& l = live();
    CMutexLock lock(l.mutex);
    return !l.cut;
}

int CRedisConMng::connectMasterOnce() {
    for (redisSrvInfo& server : m_vecRedisSrv) {
        m_stProbe = server;
        if (RedisConWithTimeoutVerifyPasswd(server) != 0) continue;
        // Keep the password as it was sent (trimmed): the master record is
        // handed to other clients of the same server.
        m_stProbe.passwd = server.passwd;
        if (writeToMaster() != 0) {
            setContext(nullptr);
            continue;
        }
        setRedisConnected();
        return 0;
    }
    return 1;
}

int CRedisConMng::openContext(const std::string& ip, int port, const timeval& timeout) {
    setContext(nullptr);
    setContext(redisConnectWithTimeout(ip.c_str(), port, usableTimeout(ip, port, timeout)));
    if (!m_ptrContext) {
        LOG_WARN("redis 连接Ip：%s 端口:%d创建连接指针失败", ip.c_str(), port);
        noteFailure(ip, port, "cannot allocate a connection");
        return 1;
    }
    if (m_ptrContext->err != 0) {
        noteFailure(ip, port, m_ptrContext->errstr);
        LOG_WARN("redis 连接Ip：%s 端口:%d失败", ip.c_str(), port);
        setContext(nullptr);
        return 1;
    }
    return 0;
}

int CRedisConMng::RedisConWithTimeoutVerifyPasswd(redisSrvInfo& server) {
    if (server.ip.empty() || server.port == -1) {
        LOG_ERROR("redis Ip:[%s]或者port:[%d]未初始化", server.ip.c_str(), server.port);
        noteFailure(server.ip, server.port, "address not configured");
        return 1;
    }
    if (server.needPasswd) {
        boost::algorithm::trim(server.passwd);
        if (server.passwd.empty()) {
            LOG_ERROR("redis Ip:[%s] port:[%d]被设置了密码，却没有写入密码", server.ip.c_str(),
                      server.port);
            noteFailure(server.ip, server.port, "need_passwd set but no password");
            return 1;
        }
    }

    // Once the process is stopping no new connection is made.
    if (!mayConnect()) return 1;
    const Clock::time_point t0 = Clock::now();
    if (openContext(server.ip, server.port, server.timeout) != 0) {
        paceSince(t0);
        return 1;
    }
    // Set before AUTH too, so that a server which accepts the connection but
    // never answers cannot block the caller for good.
    redisSetTimeout(m_ptrContext.get(), kCommandTimeout);

    if (server.needPasswd) {
        CSigpipeBlock noSigpipe;
        CBusyMark busy(this);
        const std::vector<std::string> auth = authCommand(server);
        CRedisCmdLine args(auth);
        redisReply* reply = static_cast<redisReply*>(
            redisCommandArgv(m_ptrContext.get(), args.argc(), args.argv(), args.argvlen()));
        RedisReplyGuard guard(reply);
        bool failed = true;
        if (m_ptrContext->err != 0) {
            LOG_ERROR("redis ip:[%s] ,port:[%d]验证密码执行出错：[%s]", server.ip.c_str(),
                      server.port, m_ptrContext->errstr);
            noteFailure(server.ip, server.port, std::string("AUTH: ") + m_ptrContext->errstr);
        } else if (reply == nullptr) {
            LOG_ERROR("redis ip:[%s] ,port:[%d]验证密码返回指针为NULL", server.ip.c_str(),
                      server.port);
            noteFailure(server.ip, server.port, "AUTH: no reply");
        } else if (reply->type == REDIS_REPLY_ERROR) {
            LOG_ERROR("redis ip:[%s] ,port:[%d]验证密码返回错误,错误:[%s]", server.ip.c_str(),
                      server.port, reply->str);
            noteFailure(server.ip, server.port, std::string("AUTH: ") + reply->str);
        } else {
            failed = false;
        }
        if (failed) {
            paceSince(t0);
            setContext(nullptr);
            return 1;
        }
    }
    return 0;
}

int CRedisConMng::writeToMaster() {
    if (!m_ptrContext) return 1;
    CSigpipeBlock noSigpipe;
    redisReply* reply = nullptr;
    {
        CBusyMark busy(this);
        reply = static_cast<redisReply*>(redisCommand(m_ptrContext.get(), "SET %s %s EX %d",
                                                      MASTER_PROBE_KEY.c_str(),
                                                      MASTER_PROBE_VALUE.c_str(), kTestExpirySec));
    }
    RedisReplyGuard guard(reply);
    const char* ip = m_stProbe.ip.c_str();
    const int port = m_stProbe.port;
    if (m_ptrContext->err != 0) {
        LOG_WARN("向ip:%s port:%d 中写入key:%s value:%s失败，原因：%s", ip, port,
                 MASTER_PROBE_KEY.c_str(), MASTER_PROBE_VALUE.c_str(), m_ptrContext->errstr);
        noteFailure(m_stProbe.ip, port, std::string("test write: ") + m_ptrContext->errstr);
        return 1;
    }
    if (reply == nullptr) {
        LOG_WARN("向ip:%s port:%d 中写入key:%s value:%s创建返回指针失败(NULL)，原因：%s", ip, port,
                 MASTER_PROBE_KEY.c_str(), MASTER_PROBE_VALUE.c_str(), m_ptrContext->errstr);
        noteFailure(m_stProbe.ip, port, "test write: no reply");
        return 1;
    }
    if (reply->type == REDIS_REPLY_STATUS) {
        LOG_INFO("向IP : %s port : %d 写入key ： %s  value ： %s 成功，验证Redis Master 成功", ip,
                 port, MASTER_PROBE_KEY.c_str(), MASTER_PROBE_VALUE.c_str());
        return 0;
    }
    // A replica refuses with an error reply ("READONLY ...").
    LOG_WARN("向ip:%s port:%d 中写入key:%s value:%s失败，原因：%s", ip, port,
             MASTER_PROBE_KEY.c_str(), MASTER_PROBE_VALUE.c_str(),
             reply->str != nullptr ? reply->str : "");
    noteFailure(m_stProbe.ip, port,
                std::string("test write refused: ") + (reply->str != nullptr ? reply->str : ""));
    return 1;
}

void CRedisConMng::setRedisConnected() {
    m_stMaster = m_stProbe;
    m_bConnected = true;
    metrics::redisConnected(m_strMetricsWriter, true);
    metrics::redisConnect(m_strMetricsWriter);
    LOG_INFO("连接redis IP：%s port ：%d并且写入验证成功", m_stMaster.ip.c_str(), m_stMaster.port);
    writerhealth::connected(m_strHealthWriter,
                            m_stMaster.ip + ":" + std::to_string(m_stMaster.port));
}

void CRedisConMng::setRedisDisConnected() {
    LOG_WARN("断开连接连接redis IP：%s port ：%d", m_stMaster.ip.c_str(), m_stMaster.port);
    m_stMaster.ip.clear();
    m_stMaster.port = -1;
    m_stMaster.timeout = timeval{1, 0};
    m_bConnected = false;
    metrics::redisConnected(m_strMetricsWriter, false);
    writerhealth::lost(m_strHealthWriter);
}

bool CRedisConMng::dropIfClosed() {
    if (!m_bConnected || !m_ptrContext) return false;
    const int fd = m_ptrContext->fd;
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // Data waiting (n > 0) belongs to a reply still owed, and no data yet
    // (EAGAIN) is the idle state: both leave the connection usable.
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)))
        return false;
    const std::string ip = m_stMaster.ip;
    const int port = m_stMaster.port;
    const std::string why = n == 0 ? "Server closed the connection" : std::strerror(errno);
    setRedisDisConnected();
    LOG_WARN("连接ip：%s port ：%d读取应答出错：%s", ip.c_str(), port, why.c_str());
    return true;
}

void CRedisConMng::noteFailure(const std::string& ip, int port, const std::string& what) {
    // hiredis error texts may hold line breaks: the reason is one line.
    std::string text = ip + ":" + std::to_string(port) + ": " + what;
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    m_strLastFailure = std::move(text);
}

void CRedisConMng::onContextError() {
    // hiredis refuses every later command on a context that holds an error,
    // whatever its kind: the connection is as good as lost.
    if (m_bConnected) setRedisDisConnected();
}

int CRedisConMng::exeRedisCmd(redisReply*& reply, const std::string& cmd) {
    if (!m_ptrContext || !m_bConnected) return 1;
    CRedisCmdLine args(cmd);
    if (args.argc() == 0) {
        // Redis answers nothing to an empty command: the read would block.
        LOG_WARN("连接ip：%s port ：%d执行命令%s出错：%s", m_stMaster.ip.c_str(), m_stMaster.port,
                 cmd.c_str(), kEmptyLine);
        return 1;
    }
    {
        CSigpipeBlock noSigpipe;
        CBusyMark busy(this);
        reply = static_cast<redisReply*>(
            redisCommandArgv(m_ptrContext.get(), args.argc(), args.argv(), args.argvlen()));
    }
    if (m_ptrContext->err == 0) return 0;
    metrics::redisWriteFailed(m_strMetricsWriter);
    const std::string ip = m_stMaster.ip;  // the log names the server that failed
    const int port = m_stMaster.port;
    onContextError();
    LOG_WARN("连接ip：%s port ：%d执行命令%s出错：%s", ip.c_str(), port, cmd.c_str(),
             m_ptrContext->errstr);
    return 1;
}

int CRedisConMng::runArgs(redisReply*& reply, const std::vector<std::string>& args) {
    reply = nullptr;
    if (!m_bConnected || redisAppendArgs(args) != 0) return 1;
    return redisGetOneReply(reply);
}

int CRedisConMng::runArgsElements(const std::vector<std::string>& args,
                                  const CElementReader::elementVisitor& visit, int& type,
                                  size_t& elements) {
    type = 0;
    elements = 0;
    if (!m_bConnected || redisAppendArgs(args) != 0) return 1;
    redisContext* const c = m_ptrContext.get();
    CSigpipeBlock noSigpipe;
    int status = REDIS_OK;
    {
        CBusyMark busy(this);
        CElementReader reader(c);
        status = reader.next(visit, type, elements);
    }
    if (status != REDIS_OK || c->err != 0) {
        const std::string ip = m_stMaster.ip;
        const int port = m_stMaster.port;
        onContextError();
        LOG_WARN("连接ip：%s port ：%d读取应答出错：%s", ip.c_str(), port, c->errstr);
        return 1;
    }
    return 0;
}

int CRedisConMng::appendArgv(int argc, const char* const* argv, const size_t* argvlen) {
    // Encoded into a buffer kept across calls: hiredis's own formatting
    // allocates and grows a new string for every command.
    formatRespCommand(m_strCmdBuf, argc, argv, argvlen);
    return redisAppendEncoded(m_strCmdBuf.data(), m_strCmdBuf.size());
}

int CRedisConMng::redisAppendEncoded(const char* data, size_t size) {
    if (!m_ptrContext) {
        LOG_ERROR("redisAppendCommand() failed: err = %d, errstr = \n%s", REDIS_ERR_OTHER,
                  kNoContext);
        return REDIS_ERR;
    }
    const int status = redisAppendFormattedCommand(m_ptrContext.get(), data, size);
    if (status != REDIS_OK) {
        LOG_ERROR("redisAppendCommand() failed: err = %d, errstr = \n%s", m_ptrContext->err,
                  m_ptrContext->errstr);
    }
    return status;
}

int CRedisConMng::redisAppendCmd(const std::string& cmd) {
    CRedisCmdLine args(cmd);
    if (args.argc() == 0) {
        // Redis answers nothing to an empty command: the batch would never
        // receive its reply.
        LOG_ERROR("redisAppendCommand() failed: err = %d, errstr = \n%s", REDIS_ERR_OTHER,
                  kEmptyLine);
        return REDIS_ERR;
    }
    return appendArgv(args.argc(), args.argv(), args.argvlen());
}

int CRedisConMng::redisAppendCmd(const std::string& a, const std::string& b) {
    const char* argv[2] = {a.data(), b.data()};
    const size_t argvlen[2] = {a.size(), b.size()};
    return appendArgv(2, argv, argvlen);
}

int CRedisConMng::redisAppendCmd(const std::string& a, const std::string& b, const std::string& c) {
    const char* argv[3] = {a.data(), b.data(), c.data()};
    const size_t argvlen[3] = {a.size(), b.size(), c.size()};
    return appendArgv(3, argv, argvlen);
}

int CRedisConMng::redisAppendArgs(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> argvlen;
    argv.reserve(args.size());
    argvlen.reserve(args.size());
    for (const std::string& arg : args) {
        argv.push_back(arg.data());
        argvlen.push_back(arg.size());
    }
    return appendArgv(static_cast<int>(args.size()), argv.data(), argvlen.data());
}

int CRedisConMng::sendQueuedOver(size_t bytes) {
    redisContext* const c = m_ptrContext.get();
    if (c == nullptr || c->err != 0) return 1;
    if (c->obuf == nullptr || sdslen(c->obuf) <= bytes) return 0;
    CSigpipeBlock noSigpipe;
    CBusyMark busy(this);
    int done = 0;
    while (done == 0) {
        if (redisBufferWrite(c, &done) != REDIS_OK) return 1;
    }
    return 0;
}

int CRedisConMng::redisGetOneReply(redisReply*& reply) {
    reply = nullptr;
    redisContext* const c = m_ptrContext.get();
    if (c == nullptr || !m_bConnected) return 1;
    CSigpipeBlock noSigpipe;
    void* raw = nullptr;
    int status = REDIS_OK;
    {
        CBusyMark busy(this);
        status = redisGetReply(c, &raw);
    }
    if (status != REDIS_OK || c->err != 0) {
        if (raw != nullptr) freeReplyObject(raw);
        const std::string ip = m_stMaster.ip;
        const int port = m_stMaster.port;
        onContextError();
        LOG_WARN("连接ip：%s port ：%d读取应答出错：%s", ip.c_str(), port, c->errstr);
        return 1;
    }
    reply = static_cast<redisReply*>(raw);
    return 0;
}

int CRedisConMng::redisGetReplyAll(uint64_t count, bool* execAborted, bool pipelined) {
    if (execAborted != nullptr) *execAborted = false;
    LOG_DEBUG("redisGetReplyAll()size=%d", static_cast<int>(count));
    redisContext* const c = m_ptrContext.get();
    bool failed = false;
    uint64_t transportErrors = 0;
    // A refusing server (full memory, read-only replica) refuses every
    // command of a batch alike: an error text repeating the one before is
    // counted, not logged again.
    std::string lastError;
    uint64_t repeated = 0;
    auto logRefusal = [&](bool insideExec, const char* text) {
        if (lastError == text) {
            ++repeated;
            return;
        }
        lastError = text;
        if (insideExec) {
            LOG_ERROR("管道执行命令错误：%s", text);
        } else {
            LOG_ERROR("管道添加命令错误:%s", text);
        }
    };
    CSigpipeBlock noSigpipe;

    // Replies already parsed but never collected belong to an earlier batch
    // whose count was too small; reading them as this batch's would shift
    // every reply by one.
    if (c != nullptr && !pipelined) {
        void* leftover = nullptr;
        while (redisGetReplyFromReader(c, &leftover) == REDIS_OK && leftover != nullptr) {
            LOG_WARN("有残留reply，说明之前有不对应的情况，检查程序！");
            freeReplyObject(leftover);
            leftover = nullptr;
        }
    }

    // Replies are only checked: the reader makes no objects for them.
    CBusyMark busy(this);
    CReplyChecker checker(c);
    CReplyChecker::summary reply;
    for (uint64_t j = 0; j < count; ++j) {
        if (checker.next(reply) != REDIS_OK) {
            // After the first failure hiredis fails every later read at once:
            // each unread reply is counted, the cause is logged once.
            if (transportErrors == 0) {
                const int savedErrno = errno;
                LOG_ERROR("第一个错误，err = %d, errno = %d, errstr =\n%s",
                          c != nullptr ? c->err : REDIS_ERR_OTHER, savedErrno,
                          c != nullptr ? c->errstr : kNoContext);
            }
            ++transportErrors;
            continue;
        }
        if (execAborted != nullptr && j + 1 == count && reply.type == REDIS_REPLY_NIL) {
            *execAborted = true;
            failed = true;
        }
        for (const auto& [inArray, text] : reply.errors) {
            logRefusal(inArray, text.c_str());
            failed = true;
        }
    }

    if (repeated != 0) {
        LOG_ERROR("另有%llu条相同的命令错误", static_cast<unsigned long long>(repeated));
    }
    if (transportErrors != 0) {
        onContextError();
        LOG_ERROR("错误总数：%d", static_cast<int>(transportErrors));
        failed = true;
    }
    if (failed)
        metrics::redisWriteFailed(m_strMetricsWriter);
    else
        metrics::redisWriteSucceeded(m_strMetricsWriter);
    return failed ? 1 : 0;
}

int CRedisConMng::pipeExeRedisCmd(const std::vector<std::string>& lines) {
    if (!m_ptrContext || !m_bConnected) return 1;
    if (lines.empty()) return 0;
    uint64_t queued = 0;
    bool refused = false;
    for (const std::string& line : lines) {
        if (redisAppendCmd(line) == REDIS_OK)
            ++queued;
        else
            refused = true;  // no reply will come for it: not counted
    }
    const int rc = redisGetReplyAll(queued);
    return (rc != 0 || refused) ? 1 : 0;
}

void CRedisConMng::freeRedisCon() {
    setContext(nullptr);
    if (m_bConnected) metrics::redisConnected(m_strMetricsWriter, false);
    m_bConnected = false;
}

}  // namespace vyx_service
