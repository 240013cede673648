// PlatformConfig: a private configuration directory for one test binary,
// holding a platform.xml whose database/path names the sample point database
// built from config/points.sql, and exported as QORVANE_CONFIG_DIR.
//
// platform.xml is read once per process, on first use, so a test binary
// creates its PlatformConfig at namespace scope (before main runs):
//
//   static qorvane_test::PlatformConfig g_config("<bus><queue_limit>5</queue_limit></bus>");
//
// The directory is removed when the object is destroyed.
#ifndef QORVANE_TESTS_SUPPORT_PLATFORMCONFIG_H
#define QORVANE_TESTS_SUPPORT_PLATFORMCONFIG_H

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace qorvane_test {

// The point database the build generates (needs QORVANE_BINARY_DIR, which
// tests/CMakeLists.txt defines for every test).
inline std::string builtPointsDb() {
    return std::string(QORVANE_BINARY_DIR) + "/config/points.db";
}

class PlatformConfig {
  public:
    // extraSections: further XML sections of platform.xml (bus, datachange,
    // ...); pointsDb: the database/path to configure.
    explicit PlatformConfig(const std::string& extraSections = "",
                            const std::string& pointsDb = builtPointsDb()) {
        char tmpl[] = "/tmp/qorvane-cfg-XXXXXX";
        if (::mkdtemp(tmpl) != nullptr) m_dir = tmpl;
        std::ofstream(m_dir + "/platform.xml")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n  <database>\n"
            << "    <driver>QSQLITE</driver>\n    <path>" << pointsDb << "</path>\n"
            << "  </database>\n"
            << extraSections << "\n</config>\n";
        ::setenv("QORVANE_CONFIG_DIR", m_dir.c_str(), 1);
    }
    ~PlatformConfig() {
        std::remove((m_dir + "/platform.xml").c_str());
        std::remove(m_dir.c_str());
    }
    PlatformConfig(const PlatformConfig&) = delete;
    PlatformConfig& operator=(const PlatformConfig&) = delete;

    const std::string& dir() const { return m_dir; }

  private:
    std::string m_dir;
};

}  // namespace qorvane_test

#endif  // QORVANE_TESTS_SUPPORT_PLATFORMCONFIG_H
