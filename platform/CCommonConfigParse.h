// CCommonConfigParse: reads one XML configuration file.
//
// Layout: <config><section><key>value</key>...</section>...</config>; a
// section is a child element of the root, a key a child of the section.
// Integers are parsed strictly (the whole text, optional sign, range
// checked); booleans accept true/false/1/0/yes/no in any case. Every other
// text, a missing section or key, or a file that is not loaded is a
// failure. All operations return 0 on success and leave `out` untouched on
// failure.
#ifndef QORVANE_PLATFORM_CCOMMONCONFIGPARSE_H
#define QORVANE_PLATFORM_CCOMMONCONFIGPARSE_H

#include <memory>
#include <string>

namespace vyx_platform {

class CCommonConfigParse {
  public:
    CCommonConfigParse();
    ~CCommonConfigParse();
    CCommonConfigParse(const CCommonConfigParse&) = delete;
    CCommonConfigParse& operator=(const CCommonConfigParse&) = delete;

    int load(const std::string& path);
    bool hasSection(const std::string& section) const;
    int getStringValue(const std::string& section, const std::string& key, std::string& out) const;
    int getIntValue(const std::string& section, const std::string& key, int& out) const;
    int getBoolValue(const std::string& section, const std::string& key, bool& out) const;

  private:
    // The key's text without surrounding blanks; non-zero when missing or blank.
    int getTrimmedValue(const std::string& section, const std::string& key, std::string& out) const;

    struct Impl;
    std::unique_ptr<Impl> m_ptrImpl;
};

}  // namespace vyx_platform

#endif  // QORVANE_PLATFORM_CCOMMONCONFIGPARSE_H
