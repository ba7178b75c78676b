// The machine's temperatures, throttle counters and memory error counts as the kernel shows them
// in sysfs: hwmon sensors (/sys/class/hwmon/hwmon*/temp*_input, named by the chip and the
// label), thermal zones (/sys/class/thermal/thermal_zone*/temp), every processor's throttle
// counters (/sys/devices/system/cpu/cpu*/thermal_throttle) and the EDAC memory controllers'
// corrected and uncorrected counts (/sys/devices/system/edac/mc/mc*). Each reader takes the
// folder /sys hangs from ("" for this machine), so tests can hand it a tree of their own.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "evidence/findings.h"

namespace certify {

// Every temperature readable now: (sensor name, degrees Celsius), in a stable order.
std::vector<std::pair<std::string, double>> read_temperatures(const std::string& root = "");

// The sum of the processors' throttle counts; nothing when no processor has the counters.
std::optional<ThrottleSample> read_throttle(const std::string& root = "");

EdacCounts read_edac(const std::string& root = "");

}  // namespace certify
