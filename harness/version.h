// The suite's version, as certify shows it (--version) and writes it into every report: the
// project version from the build, and the git description when it was built from a checkout.
#pragma once

namespace certify {

// "1.0.0", the release the build belongs to.
const char* suite_version_number();
// The version with the checkout it was built from, "1.0.0 (git c159091-dirty)", or the
// number alone when the build did not come from a git checkout.
const char* suite_version();

}  // namespace certify
