// Test records of the harness fed from log text, as certify reads a program's log.
#pragma once

#include <string>

#include "logread.h"
#include "run.h"

// The record of test `name` after reading all of `log`.
inline certify::TestRecord fed(const std::string& name, const std::string& log) {
    certify::TestRecord r;
    r.name = name;
    for (const auto& l : certify::read_log_text(log, name)) r.feed(l);
    r.finish();
    return r;
}
