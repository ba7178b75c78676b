// The disk test: the body of do_disk.cpp in the common frame. Hard mode runs four children side
// by side, each with its own file and file number; a hang-up removes the file being written.
#include "disk.h"

#include <unistd.h>

#include "driver.h"

namespace {
void remove_pattern_file() {
    if (opt_filepath[0] != '\0') unlink(opt_filepath);
}
}  // namespace

int main(int argc, char** argv) {
    looping_main(argc, argv,
                 {
                     .name = "disk",
                     .body = do_disk,
                     .hard_children = 4,
                     .on_abort = remove_pattern_file,
                 });
}
