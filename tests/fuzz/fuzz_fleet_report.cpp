// certify fleet's reader of the JSON reports gathered from other machines, on any bytes: it
// never throws or crashes, a document it takes is one of ours, and the page and the JUnit file
// written from whatever it took are whole (the JUnit file parses back as XML).
#include <stdint.h>
#include <stdlib.h>

#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    certify::FleetReport r = certify::read_fleet_report("/nonexistent/fuzz.json", text);
    if (r.problem.empty() && (!r.doc.is_object() || r.doc.value("schema_version", 0) != certify::kReportSchemaVersion)) abort();
    std::vector<certify::FleetReport> all = {r, r};
    std::string page = certify::fleet_html(all, "/nonexistent");
    if (page.find("</html>") == std::string::npos || page.find("<script") != std::string::npos)
        abort();
    pugi::xml_document xml;
    if (!xml.load_string(certify::fleet_junit(all).c_str())) abort();
    certify::fleet_exit_status(all);
    return 0;
}
