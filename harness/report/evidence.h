// The reports' section "Kernel and hardware": what the kernel's log said during the run (each
// recognised record with the test it belongs to, or the machine), the disks' health before and
// after, the temperatures with their maximum and the throttle events, and the memory
// controllers' error counts; and the machine's identity beyond the basics (BIOS, board, network
// interfaces, the disks' serials, firmware and transport). The JSON pieces are written from the
// run; the page's and the fleet's pieces from the JSON document, as the rest of the reports.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "run.h"

namespace certify {

// doc["kernel_and_hardware"].
nlohmann::ordered_json evidence_json(const RunResult& run);
// The evidence fields of one test's object: its records' count, throttle events, health.
void add_test_evidence(nlohmann::ordered_json& test, const TestRecord& t);
// The identity fields of the machine's object: bios, board, nics, and each disk's extras.
void add_machine_identity(nlohmann::ordered_json& machine, const Machine& m);

// The summary's lines after the table ("Kernel and hardware" and what follows).
std::string evidence_summary(const RunResult& run);

// The page's section: tables and the temperature chart with the kernel's records marked.
std::string evidence_html(const nlohmann::ordered_json& doc);
// Rows of the machine table for the identity fields.
std::string identity_rows(const nlohmann::ordered_json& doc);

// The fleet page's cell of kernel and health findings of one machine's document, and the lines
// of its identity cell for the BIOS, the board, the network interfaces and the disks' serials
// (each after "<br>"); both are HTML.
std::string fleet_evidence_cell(const nlohmann::ordered_json& doc);
std::string fleet_identity_lines(const nlohmann::ordered_json& doc);

}  // namespace certify
