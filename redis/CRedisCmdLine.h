// CRedisCmdLine: a command line split into Redis arguments, without copies.
//
//   CRedisCmdLine args(line);  // "SET  k v" -> "SET", "k", "v"
//   redisAppendCommandArgv(ctx, args.argc(), args.argv(), args.argvlen());
//   CRedisCmdLine auth(parts);  // a list of arguments, each one as it is
//
// Arguments are separated by spaces; a run of spaces (also leading or
// trailing ones) separates without producing empty arguments. Every other
// byte ('%', tabs, non-ASCII) belongs to its argument as it is.
//
// The argument pointers point into `line`, which must outlive this object
// and stay unchanged. Lines of up to kInlineArgs arguments need no heap
// allocation.
#ifndef QORVANE_REDIS_CREDISCMDLINE_H
#define QORVANE_REDIS_CREDISCMDLINE_H

#include <cstddef>
#include <string>
#include <vector>

namespace vyx_service {

class CRedisCmdLine {
  public:
    static constexpr int kInlineArgs = 16;

    explicit CRedisCmdLine(const std::string& line) {
        const char* p = line.data();
        const char* const end = p + line.size();
        while (p != end) {
            if (*p == ' ') {
                ++p;
                continue;
            }
            const char* start = p;
            while (p != end && *p != ' ')
                ++p;
            add(start, static_cast<size_t>(p - start));
        }
    }
    // The arguments as they are, one each (pointers into `args`, which must
    // outlive this object).
    explicit CRedisCmdLine(const std::vector<std::string>& args) {
        for (const std::string& arg : args)
            add(arg.data(), arg.size());
    }
    CRedisCmdLine(const CRedisCmdLine&) = delete;
    CRedisCmdLine& operator=(const CRedisCmdLine&) = delete;

    int argc() const { return m_nArgc; }
    const char** argv() { return m_nArgc <= kInlineArgs ? m_arrArgv : m_vecArgv.data(); }
    const size_t* argvlen() const { return m_nArgc <= kInlineArgs ? m_arrLen : m_vecLen.data(); }

  private:
    void add(const char* arg, size_t len) {
        if (m_nArgc < kInlineArgs) {
            m_arrArgv[m_nArgc] = arg;
            m_arrLen[m_nArgc] = len;
        } else {
            if (m_nArgc == kInlineArgs) {  // spill the inline part once
                m_vecArgv.assign(m_arrArgv, m_arrArgv + kInlineArgs);
                m_vecLen.assign(m_arrLen, m_arrLen + kInlineArgs);
            }
            m_vecArgv.push_back(arg);
            m_vecLen.push_back(len);
        }
        ++m_nArgc;
    }

    int m_nArgc = 0;
    const char* m_arrArgv[kInlineArgs];  // used while m_nArgc <= kInlineArgs
    size_t m_arrLen[kInlineArgs];
    std::vector<const char*> m_vecArgv;  // used beyond kInlineArgs arguments
    std::vector<size_t> m_vecLen;
};

}  // namespace vyx_service

#endif  // QORVANE_REDIS_CREDISCMDLINE_H
