// Configuration parsing: the strict XML parser and the Redis server list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "manager/CWebServerMng.h"
#include "manager/RedisConfig.h"
#include "platform/CCommonConfigParse.h"
#include "platform/PlatformLog.h"
#include "tests/support/LogCapture.h"

namespace vyx_service {
namespace {

using vyx_platform::CCommonConfigParse;

// A temporary directory with files written by the test.
class TempDir {
  public:
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    TempDir() {
        char tmpl[] = "/tmp/qorvane-cfg-XXXXXX";
        m_path = ::mkdtemp(tmpl);
    }
    // Removes the directory with all that was written into it. EXPECT reports a failed removal
    // without cutting the cleanup short.
    ~TempDir() {
        const std::string cmd = "rm -rf '" + m_path + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    // The temporary stream is flushed and closed at the end of its statement, so the file is
    // complete when the path is returned. Writing the same name again replaces the content, which
    // the table tests use to run all their cases through one file.
    std::string write(const std::string& name, const std::string& text) const {
        const std::string path = m_path + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
    const std::string& path() const { return m_path; }

  private:
    std::string m_path;
};

// The body goes in as it is, without escaping, so calls can be nested to build a section with a
// key inside it, and several results can be joined.
std::string section(const std::string& name, const std::string& body) {
    return "<" + name + ">" + body + "</" + name + ">";
}

// Port, timeout and need are text so that tests can pass values that do not parse. passwd is the
// whole element, not its content: an empty string leaves the key out altogether, which differs
// from an empty password.
std::string server(const std::string& port, const std::string& timeout, const std::string& need,
                   const std::string& passwd = "<passwd>pw</passwd>") {
    return "<ip>127.0.0.1</ip><port>" + port + "</port><con_timeout>" + timeout +
           "</con_timeout><need_passwd>" + need + "</need_passwd>" + passwd;
}

TEST(ConfigParse, IntegersAndBooleansAreStrict) {
    TempDir dir;
    const std::string path =
        dir.write("c.xml",
                  "<config><s><a>42</a><b>-7</b><c>12x</c><d></d><e>99999999999</e><f> +5 </f>"
                  "<t1>TRUE</t1><t2>yes</t2><t3>0</t3><t4>maybe</t4></s></config>");
    CCommonConfigParse parser;
    ASSERT_EQ(parser.load(path), 0);
    // Surrounding blanks and a plus sign are accepted (" +5 " gives 5). Trailing letters, an empty
    // element, a missing key and 99999999999, which does not fit 32 bits, are refused.
    const struct {
        const char* key;
        bool ok;
        int value;
    } ints[] = {{"a", true, 42}, {"b", true, -7}, {"c", false, 0},      {"d", false, 0},
                {"e", false, 0}, {"f", true, 5},  {"missing", false, 0}};
    for (const auto& c : ints) {
        // 1234 is a marker: a refused value must leave the caller's variable untouched, so a
        // default set beforehand survives.
        int v = 1234;
        EXPECT_EQ(parser.getIntValue("s", c.key, v) == 0, c.ok) << c.key;
        EXPECT_EQ(v, c.ok ? c.value : 1234) << c.key;
    }
    const struct {
        const char* key;
        bool ok;
        bool value;
    } bools[] = {{"t1", true, true}, {"t2", true, true}, {"t3", true, false}, {"t4", false, false}};
    // "TRUE" shows that case does not matter. For the refused "maybe" just the return code is
    // checked, not the variable.
    for (const auto& c : bools) {
        bool v = false;
        EXPECT_EQ(parser.getBoolValue("s", c.key, v) == 0, c.ok) << c.key;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.key;
        }
    }
    std::string s;
    // Any non-zero code counts as failure here, for an unknown section as for a document with
    // unclosed elements and a file that does not exist.
    EXPECT_NE(parser.getStringValue("nosection", "a", s), 0);
    EXPECT_NE(parser.load(dir.write("broken.xml", "<config><s>")), 0);
    EXPECT_NE(parser.load(dir.path() + "/absent.xml"), 0);
}

TEST(RedisConfig, ConnectTimeoutConversion) {
    // 1500 ms splits into 1 s and 500 * 1000 = 500000 us, and 999 ms stays below a second. 0 does
    // not mean a zero timeout but gives one second. For a negative value both parts are negative,
    // as integer division towards zero gives them.
    const struct {
        int ms;
        long sec;
        long usec;
    } cases[] = {
        {0, 1, 0}, {1500, 1, 500000}, {999, 0, 999000}, {3000, 3, 0}, {-1500, -1, -500000}};
    for (const auto& c : cases) {
        const timeval tv = connectTimeoutFromMs(c.ms);
        EXPECT_EQ(tv.tv_sec, c.sec) << c.ms;
        EXPECT_EQ(tv.tv_usec, c.usec) << c.ms;
    }
}

TEST(RedisConfig, PasswordIsKeptOnlyWhenNeeded) {
    TempDir dir;
    std::vector<redisSrvInfo> out;
    std::vector<std::string> bad;
    ASSERT_EQ(readRedisServers(
                  dir.write("a.xml", "<config>" +
                                         section("redis_config", server("6379", "1500", "false")) +
                                         "</config>"),
                  out, bad),
              0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ip, "127.0.0.1");
    EXPECT_EQ(out[0].port, 6379);
    EXPECT_EQ(out[0].timeout.tv_sec, 1);
    EXPECT_EQ(out[0].timeout.tv_usec, 500000);
    EXPECT_FALSE(out[0].needPasswd);
    // The file does contain the password "pw"; it is dropped because need_passwd is false.
    EXPECT_EQ(out[0].passwd, "");

    EXPECT_TRUE(bad.empty());
}

// Every problem of the file is listed, each naming the file, the section
// and the key; no partial record is kept.
TEST(RedisConfig, BrokenIncompleteOrUnusableSectionsFailNamingPathSectionAndKey) {
    TempDir dir;
    // The table fixes the wording and the order of the problems. A passwd key must exist even when
    // no password is needed, but it may be empty then. Ports 0 and 65536 lie just outside the
    // range on either side. In "several at once" four faults are listed together, in the order ip,
    // port, con_timeout, passwd, so reading does not stop at the first.
    const struct {
        const char* name;
        std::string body;
        std::vector<std::string> problems;  // after "<path>: "
    } cases[] = {
        {"no passwd key",
         section("redis_config", server("6379", "0", "false", "")),
         {"redis_config/passwd: missing (required, may be empty)"}},
        {"non-numeric port",
         section("redis_config", server("63x9", "0", "false")),
         {"redis_config/port: not an integer: \"63x9\""}},
        {"boolean maybe",
         section("redis_config", server("6379", "0", "maybe")),
         {"redis_config/need_passwd: not a boolean (true/false/yes/no/1/0): \"maybe\""}},
        {"no first section",
         section("redis_config_2", server("6379", "0", "false")),
         {"redis_config/*: section missing"}},
        {"broken second",
         section("redis_config", server("6379", "0", "false")) +
             section("redis_config_2", server("x", "0", "false")),
         {"redis_config_2/port: not an integer: \"x\""}},
        {"port -1",
         section("redis_config", server("-1", "0", "false")),
         {"redis_config/port: outside 1..65535: -1"}},
        {"port 0",
         section("redis_config", server("0", "0", "false")),
         {"redis_config/port: outside 1..65535: 0"}},
        {"port 65536",
         section("redis_config", server("65536", "0", "false")),
         {"redis_config/port: outside 1..65535: 65536"}},
        {"empty ip",
         section("redis_config",
                 "<ip> </ip><port>6379</port><con_timeout>0</con_timeout>"
                 "<need_passwd>false</need_passwd><passwd/>"),
         {"redis_config/ip: empty"}},
        {"blank password needed",
         section("redis_config", server("6379", "0", "true", "<passwd>  </passwd>")),
         {"redis_config/passwd: empty while need_passwd is true"}},
        {"several at once",
         section("redis_config",
                 "<ip></ip><port>70000</port><need_passwd>yes</need_passwd>"
                 "<passwd></passwd>"),
         {"redis_config/ip: empty", "redis_config/port: outside 1..65535: 70000",
          "redis_config/con_timeout: missing",
          "redis_config/passwd: empty while need_passwd is true"}},
    };
    for (const auto& c : cases) {
        const std::string path = dir.write("c.xml", "<config>" + c.body + "</config>");
        std::vector<redisSrvInfo> out;
        std::vector<std::string> problems;
        // Code 2 means the file was read but its content cannot be used; code 1, further down,
        // means there is no readable XML document at all.
        EXPECT_EQ(readRedisServers(path, out, problems), 2) << c.name;
        // Holds for "broken second" too: the valid first server is not handed out when a later
        // section is faulty.
        EXPECT_TRUE(out.empty()) << c.name;
        // The path is put in front here, since it is known only once the temporary file has been
        // written.
        std::vector<std::string> want;
        for (const std::string& p : c.problems)
            want.push_back(path + ": " + p);
        EXPECT_EQ(problems, want) << c.name;
    }
    // Failures of the file itself give one line with the path and the reason, without a section or
    // key.
    const struct {
        std::string path;
        const char* what;
    } files[] = {
        {dir.path() + "/absent.xml", "missing"},
        {dir.write("broken.xml", "<config><redis_config>"), "not a valid XML document"},
    };
    for (const auto& f : files) {
        std::vector<redisSrvInfo> out;
        std::vector<std::string> problems;
        EXPECT_EQ(readRedisServers(f.path, out, problems), 1);
        EXPECT_EQ(problems, std::vector<std::string>{f.path + ": " + f.what});
    }
}

TEST(RedisConfig, FurtherSectionsAreReadInOrderUntilTheFirstAbsentOne) {
    TempDir dir;
    // Section 3 is left out on purpose. Reading stops at the gap, so port 7004 is never reached
    // and two servers come back without any error.
    const std::string body = section("redis_config", server("7001", "0", "false")) +
                             section("redis_config_2", server("7002", "0", "false")) +
                             section("redis_config_4", server("7004", "0", "false"));
    std::vector<redisSrvInfo> out;
    std::vector<std::string> bad;
    ASSERT_EQ(readRedisServers(dir.write("m.xml", "<config>" + body + "</config>"), out, bad), 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].port, 7001);
    EXPECT_EQ(out[1].port, 7002);
}

// metrics/listen: what the exposer can bind to is taken, everything else is
// refused with one line naming the file and the key.
TEST(RedisConfig, MetricsListenTakesOnlyAddressesTheExposerCanBind) {
    TempDir dir;
    // An absent section and a blank value are both valid and give an empty string. Otherwise the
    // value is host:port, trimmed, with a port in 1..65535. Short IPv4 forms such as 127.1 are
    // refused, and an IPv6 address needs brackets because its own colons could not be told from
    // the one before the port.
    const struct {
        const char* listen;  // nullptr: no metrics section
        int code;
        std::string want;     // the value read (code 0)
        std::string problem;  // the line after "<path>: metrics/listen: " (code 1)
    } cases[] = {
        {nullptr, 0, "", ""},
        {"  ", 0, "", ""},
        {"127.0.0.1:9464", 0, "127.0.0.1:9464", ""},
        {" 0.0.0.0:1 ", 0, "0.0.0.0:1", ""},
        {"[::1]:9464", 0, "[::1]:9464", ""},
        {"localhost:9464", 0, "localhost:9464", ""},
        {"999.1.1.1:48001", 1, "", "host 999.1.1.1: not an IPv4 address: \"999.1.1.1:48001\""},
        {"127.1:9464", 1, "", "host 127.1: not an IPv4 address: \"127.1:9464\""},
        {"1.2.3.4.5:9464", 1, "", "host 1.2.3.4.5: not an IPv4 address: \"1.2.3.4.5:9464\""},
        {"::1:9464", 1, "",
         "host ::1: an IPv6 address needs brackets, e.g. [::1]:9464: \"::1:9464\""},
        {"[::g]:9464", 1, "", "host [::g]: not an IPv6 address: \"[::g]:9464\""},
        {"[]:9464", 1, "", "host []: not an IPv6 address: \"[]:9464\""},
        {"web server:9464", 1, "", "host web server: not a valid host name: \"web server:9464\""},
        {"-x:9464", 1, "", "host -x: not a valid host name: \"-x:9464\""},
        {"127.0.0.1", 1, "", "not host:port with a port in 1..65535: \"127.0.0.1\""},
        {"127.0.0.1:65536", 1, "", "not host:port with a port in 1..65535: \"127.0.0.1:65536\""},
        {":9464", 1, "", "not host:port with a port in 1..65535: \":9464\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listen == nullptr ? "(no section)" : c.listen);
        std::string body = section("redis_config", server("6379", "0", "false"));
        // The null check keeps the missing section apart from an empty one, and a std::string must
        // not be built from a null pointer.
        if (c.listen != nullptr) body += section("metrics", section("listen", c.listen));
        const std::string path = dir.write("m.xml", "<config>" + body + "</config>");
        // The old value must be replaced in every case: by the address read, or by an empty string
        // when there is none or it is refused.
        std::string listen = "stale";
        std::vector<std::string> problems;
        EXPECT_EQ(readMetricsListen(path, listen, problems), c.code);
        EXPECT_EQ(listen, c.want);
        if (c.code == 0) {
            EXPECT_TRUE(problems.empty());
        } else {
            // The message quotes the value as written in the file, and exactly one line is given
            // per refused value.
            EXPECT_EQ(problems, std::vector<std::string>{path + ": metrics/listen: " + c.problem});
        }
    }
    // A name that does not resolve (the .invalid domain never does).
    std::string listen;
    std::vector<std::string> problems;
    const std::string path = dir.write(
        "n.xml",
        "<config>" + section("metrics", section("listen", "no-host.invalid:9464")) + "</config>");
    // The address is well formed, so it passes the syntax checks and is refused for failing to
    // resolve. This case needs a resolver that answers for unknown names.
    EXPECT_EQ(readMetricsListen(path, listen, problems), 1);
    ASSERT_EQ(problems.size(), 1u);
    // rfind with position 0 can match at the start alone, so this is a "starts with" test. The
    // text after the bracket is left open because the resolver's wording differs between systems.
    EXPECT_EQ(problems[0].rfind(path + ": metrics/listen: host no-host.invalid: name does not "
                                       "resolve (",
                                0),
              0u)
        << problems[0];
}

TEST(RedisConfig, AuditPeriodIsWholeSecondsWithinItsRange) {
    TempDir dir;
    // The range is 0..3600, both ends included. An absent section and an empty value give 10, and
    // so does a refused value, next to code 1 and one problem line.
    struct Case {
        const char* value;  // null: no section
        int code;
        int want;
    };
    const std::vector<Case> cases = {
        {nullptr, 0, 10}, {"", 0, 10},   {"30", 0, 30},  {" 0 ", 0, 0},  {"3600", 0, 3600},
        {"3601", 1, 10},  {"-1", 1, 10}, {"10s", 1, 10}, {"1.5", 1, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "(no section)" : c.value);
        std::string body = section("redis_config", server("6379", "0", "false"));
        if (c.value != nullptr) body += section("audit", section("period_s", c.value));
        const std::string path = dir.write("a.xml", "<config>" + body + "</config>");
        // -7 is neither a valid period nor the default, so a call that left the variable alone
        // would be noticed.
        int seconds = -7;
        std::vector<std::string> problems;
        EXPECT_EQ(readAuditPeriod(path, seconds, problems), c.code);
        EXPECT_EQ(seconds, c.want);
        EXPECT_EQ(problems.size(), c.code == 0 ? 0u : 1u);
        if (!problems.empty()) {
            // Checks where the problem is reported, file and key, and leaves the rest of the
            // wording open.
            EXPECT_EQ(problems[0].rfind(path + ": audit/period_s: ", 0), 0u);
        }
    }
}

TEST(WebServerMng, MissingConfigurationFailsWithItsErrorsInOrder) {
    TempDir dir;
    ::setenv("QORVANE_CONFIG_DIR", dir.path().c_str(), 1);
    // Created before the manager so that everything initialize() logs is caught.
    qorvane_test::LogCapture logs;
    CWebServerMng mng(nullptr);
    EXPECT_EQ(mng.initialize(), 1);
    // The order runs from the innermost step outwards: loading the Redis configuration fails, the
    // exact problem is named with its path, then the two callers' steps report their own failure.
    EXPECT_EQ(logs.texts(vyx_platform::LOG_LEVEL_ERROR),
              (std::vector<std::string>{
                  "加载redis通用配置文件失败", "配置错误 " + dir.path() + "/qorvane.xml: missing",
                  "获取redis的通用配置(端口号、超时时间、密码等)失败", "读取配置文件失败"}));

    // The same directory now holds the file under the name that the error above reported as
    // missing, so a fresh manager finds it through the same environment variable.
    dir.write("qorvane.xml",
              "<config>" + section("redis_config", server("6379", "0", "false")) + "</config>");
    // Drops the errors of the first attempt, so that what follows looks at the second one alone.
    logs.clear();
    CWebServerMng ok(nullptr);
    EXPECT_EQ(ok.initialize(), 0);
    // One redis_config section gives one server. The line must be logged exactly once; the
    // environment variable is removed afterwards because it applies to the whole process and would
    // reach later tests.
    EXPECT_EQ(logs.count(vyx_platform::LOG_LEVEL_INFO, "m_vecRedisInfo.size() = 1"), 1);
    ::unsetenv("QORVANE_CONFIG_DIR");
}

}  // namespace
}  // namespace vyx_service
