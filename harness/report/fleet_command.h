// The commands `certify fleet` and `certify compare`: the reports named on the command line read
// (each a regular file of at most 256 MiB, all of them together at most kFleetTotalInput), the
// outputs checked (none may be one of the inputs) and written; the exit status.
#pragma once

#include <cstdint>

#include "cli.h"

namespace certify {

constexpr uint64_t kFleetLargestInput = 256ull << 20;
constexpr uint64_t kFleetTotalInput = 4ull << 30;

int fleet_command(const Options& opt);
int compare_command(const Options& opt);

}  // namespace certify
