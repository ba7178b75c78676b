/*
 * Gathers temperatures, throttle counts and memory error counts from small one-value text files
 * below a root folder. Each reader lists the matching subfolders with entries(), reads numbers
 * through number_in(), and skips whatever is missing or malformed instead of failing. Nothing is
 * kept between calls, so every call reads the files again.
 */
#include "evidence/sensors.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>

#include "common.h"

namespace certify {

namespace {

// A file that can't be read and an empty first line both give "", so callers treat the two alike
// as absent.
std::string first_line(const std::string& path) {
    auto text = read_small_file(path, 4096);
    if (!text) return "";
    std::string s = *text;
    size_t nl = s.find('\n');
    if (nl != std::string::npos) s.resize(nl);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
    return s;
}

// The whole line must be a number: "42000" gives 42000, while "42 C" stops strtoll at the space
// and gives nothing.
std::optional<long long> number_in(const std::string& path) {
    std::string s = first_line(path);
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (end == s.c_str() || *end != '\0') return std::nullopt;
    return v;
}

// The names in `folder` that start with `prefix`, in natural order (hwmon2 before hwmon10).
std::vector<std::string> entries(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> out;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.starts_with(prefix)) out.push_back(name);
    }
    closedir(d);
    // Among names of one form, fewer characters means a smaller number: temp2_input (11) goes
    // before temp10_input (12). readdir promises no order of its own.
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return out;
}

// A reading in millidegrees that a sensor can give (no "-273 C" of an absent probe).
bool plausible(long long milli) {
    return milli > -60000 && milli < 200000;
}

}  // namespace

std::vector<std::pair<std::string, double>> read_temperatures(const std::string& root) {
    std::vector<std::pair<std::string, double>> out;
    std::string hwmon = root + "/sys/class/hwmon";
    for (const auto& chip : entries(hwmon, "hwmon")) {
        std::string base = hwmon + "/" + chip;
        std::string name = first_line(base + "/name");
        if (name.empty()) name = chip;
        for (const auto& file : entries(base, "temp")) {
            // The prefix also matches a sensor's other files, such as its label.
            if (!file.ends_with("_input")) continue;
            // "_input" is 6 characters, so the 11 of "temp1_input" leave 5.
            std::string sensor = file.substr(0, file.size() - 6);  // "temp1"
            auto milli = number_in(base + "/" + file);
            if (!milli || !plausible(*milli)) continue;
            std::string label = first_line(base + "/" + sensor + "_label");
            out.push_back({name + " " + (label.empty() ? sensor : label), *milli / 1000.0});
        }
    }
    std::string thermal = root + "/sys/class/thermal";
    for (const auto& zone : entries(thermal, "thermal_zone")) {
        auto milli = number_in(thermal + "/" + zone + "/temp");
        if (!milli || !plausible(*milli)) continue;
        std::string type = first_line(thermal + "/" + zone + "/type");
        out.push_back({zone + (type.empty() ? "" : " " + type), *milli / 1000.0});
    }
    return out;
}

std::optional<ThrottleSample> read_throttle(const std::string& root) {
    std::string cpus = root + "/sys/devices/system/cpu";
    ThrottleSample s;
    bool any = false;
    for (const auto& cpu : entries(cpus, "cpu")) {
        // The prefix also matches folders like cpufreq. The size test is needed for a bare "cpu",
        // which has no character after the third to fail the digit test.
        if (cpu.size() < 4 || cpu.find_first_not_of("0123456789", 3) != std::string::npos) continue;
        std::string base = cpus + "/" + cpu + "/thermal_throttle/";
        auto core = number_in(base + "core_throttle_count");
        auto package = number_in(base + "package_throttle_count");
        if (core && *core >= 0) s.core += static_cast<unsigned long long>(*core);
        if (package && *package >= 0) s.package += static_cast<unsigned long long>(*package);
        // A counter that reads 0 still counts as present, so a sum of 0 stays distinct from no
        // counters.
        any = any || core || package;
    }
    if (!any) return std::nullopt;
    return s;
}

EdacCounts read_edac(const std::string& root) {
    EdacCounts c;
    std::string mc = root + "/sys/devices/system/edac/mc";
    for (const auto& ctl : entries(mc, "mc")) {
        auto ce = number_in(mc + "/" + ctl + "/ce_count");
        auto ue = number_in(mc + "/" + ctl + "/ue_count");
        // A controller with neither count doesn't make the result available; one readable count is
        // enough.
        if (!ce && !ue) continue;
        c.available = true;
        if (ce && *ce > 0) c.corrected += static_cast<unsigned long long>(*ce);
        if (ue && *ue > 0) c.uncorrected += static_cast<unsigned long long>(*ue);
    }
    return c;
}

}  // namespace certify
