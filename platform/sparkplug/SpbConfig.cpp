/*
 * Reads the "sparkplug" section into an spbConfig and checks it as a whole. Each key that is
 * present replaces its default after passing its own check, then rules between keys and the
 * readability of files are checked. Problems are collected rather than ending the read, so one run
 * reports them together. The order matters in places: the client id is built from the host id, and
 * the later rules need the strings read before.
 */
#include "platform/sparkplug/SpbConfig.h"

#include <unistd.h>

#include "platform/sparkplug/SpbTopic.h"

namespace vyx_platform {
namespace sparkplug {
namespace {

const char* const kSection = "sparkplug";

// Splits at commas and trims each part, keeping empty parts so that the caller's id check sees
// them. "a, b," gives "a", "b" and "": after the last comma start equals the size, and the <= in
// the loop lets that one more pass through. An empty text gives one empty part.
std::vector<std::string> splitGroups(const std::string& text) {
    std::vector<std::string> groups;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string g = text.substr(start, comma - start);
        const size_t first = g.find_first_not_of(" \t\r\n");
        const size_t last = g.find_last_not_of(" \t\r\n");
        groups.push_back(first == std::string::npos ? "" : g.substr(first, last - first + 1));
        start = comma + 1;
    }
    return groups;
}

}  // namespace

int readSpbConfig(const CCommonConfigParse& parser, spbConfig& out,
                  std::vector<std::string>& problems) {
    out = spbConfig();
    // The caller's list may already hold problems of other sections; only those added from here on
    // decide the result.
    const size_t before = problems.size();
    if (!parser.hasSection(kSection)) return 0;
    auto problem = [&](const std::string& key, const std::string& what) {
        problems.push_back(std::string(kSection) + "/" + key + ": " + what);
    };
    std::string text;
    // Besides telling whether the key exists, this leaves its value in the shared `text`, which
    // the messages and checks that follow use. Another has() call in between would replace it.
    auto has = [&](const char* key) { return parser.getStringValue(kSection, key, text) == 0; };

    bool enabled = true;
    if (has("enabled") && parser.getBoolValue(kSection, "enabled", enabled) != 0) {
        problem("enabled", "not a boolean (true/false/yes/no/1/0): \"" + text + "\"");
    }
    // The target is written only by a value within min..max, both included; a missing, malformed
    // or outlying one leaves the default standing.
    auto readInt = [&](const char* key, int min, int max, int& target) {
        if (!has(key)) return;
        int value = 0;
        if (parser.getIntValue(kSection, key, value) != 0) {
            problem(key, "not an integer: \"" + text + "\"");
        } else if (value < min || value > max) {
            problem(key, "outside " + std::to_string(min) + ".." + std::to_string(max) + ": " +
                             std::to_string(value));
        } else {
            target = value;
        }
    };
    auto readString = [&](const char* key, std::string& target) {
        if (has(key)) target = text;
    };
    readString("host", out.host);
    readInt("port", 1, 65535, out.port);
    readInt("keepalive_s", 5, 3600, out.keepaliveS);
    readInt("rebirth_debounce_ms", 100, 3600000, out.rebirthDebounceMs);
    readInt("reconnect_max_ms", 100, 3600000, out.reconnectMaxMs);
    readInt("rebirth_timeout_ms", 100, 3600000, out.rebirthTimeoutMs);
    readString("user", out.user);
    readString("password", out.password);
    readString("ca_file", out.caFile);
    readString("cert_file", out.certFile);
    readString("key_file", out.keyFile);
    if (has("map_by_name") && parser.getBoolValue(kSection, "map_by_name", out.mapByName) != 0) {
        problem("map_by_name", "not a boolean (true/false/yes/no/1/0): \"" + text + "\"");
    }
    if (!has("host_id")) {
        problem("host_id", "missing: the host application's id is required");
    } else if (!spbValidId(text)) {
        problem("host_id", "not a valid id (no '/', '+' or '#'): \"" + text + "\"");
    } else {
        out.hostId = text;
    }
    if (!has("groups")) {
        problem("groups", "missing: name at least one group to follow");
    } else {
        for (const std::string& g : splitGroups(text)) {
            if (!spbValidId(g)) {
                problem("groups",
                        "not a valid group id (no '/', '+' or '#', not empty): \"" + g + "\"");
            } else {
                out.groups.push_back(g);
            }
        }
    }
    // Set first so that a client_id key can override it; host_id "scada-a" gives
    // "qorvane-scada-a". It stays empty when host_id was refused, which is a problem already.
    out.clientId = out.hostId.empty() ? std::string() : "qorvane-" + out.hostId;
    readString("client_id", out.clientId);
    if (out.host.empty()) problem("host", "empty broker host");
    if (!out.password.empty() && out.user.empty()) problem("password", "given without a user");
    // True when exactly one of the two is given; the problem is filed under the one that is
    // missing.
    if (out.certFile.empty() != out.keyFile.empty()) {
        problem(out.certFile.empty() ? "cert_file" : "key_file",
                "a client certificate needs both cert_file and key_file");
    }
    if (!out.certFile.empty() && out.caFile.empty()) {
        problem("ca_file", "a client certificate needs TLS: give the CA file");
    }
    const std::pair<const char*, const std::string*> files[] = {
        {"ca_file", &out.caFile}, {"cert_file", &out.certFile}, {"key_file", &out.keyFile}};
    for (const auto& f : files) {
        // access() tests with the real user id of the process and only for this moment, so opening
        // the file later can still fail.
        if (!f.second->empty() && ::access(f.second->c_str(), R_OK) != 0) {
            problem(f.first, "file not readable: " + *f.second);
        }
    }
    // One problem is enough to keep the host off, even with enabled set to true. A section that is
    // switched off is still checked in full and can return 1.
    out.enabled = enabled && problems.size() == before;
    return problems.size() == before ? 0 : 1;
}

}  // namespace sparkplug
}  // namespace vyx_platform
