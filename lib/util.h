// The framework library every program of the suite is built on; this is the one include its
// users need.
//
// A test program reads its settings once (config.h), reports through three files in its test
// directory, the log "<test>.log", the status "<test>.status" and the stop file "stop" (log.h),
// builds and checks the standard test blocks (pattern.h), asks what machine it runs on
// (sysinfo.h), sizes removable media (blockdev.h), makes sure its reads and writes reach the
// medium (medium.h), blocks the abort signals while it must not be interrupted (signals.h), and
// verifies a medium block by block (verify.h). The program frame that ties these together lives
// in driver.h.
//
// Everything here is process-global on purpose: hard mode forks children that each carry a copy,
// and the abort handler must reach the state from a signal handler. The log and status writers
// block SIGHUP and SIGINT while they work and use neither malloc nor stdio, so the abort handler
// may call them at any moment.
#pragma once

#include "blockdev.h"
#include "config.h"
#include "log.h"
#include "medium.h"
#include "pattern.h"
#include "signals.h"
#include "sysinfo.h"
#include "verify.h"
