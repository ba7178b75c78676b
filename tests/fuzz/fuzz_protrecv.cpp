// The FTP reply reader on any reply bytes, split at any point (ftp_stream.h): replies are read
// until the reader gives up, and each reply must come back as a three-digit code with a final
// line that fits the caller's 1024-byte buffer.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ftp.h"
#include "ftp_stream.h"
#include "util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velk_reset_state();  // no test directory: the layer's log lines go nowhere
    ftp_reset();
    int peer = fuzz_ftp::open_scripted_peer(data, size);
    // Each read takes at least one receive or four pending bytes, so this ends.
    for (int replies = 0; replies < 4096; replies++) {
        char line[1024 + 16];
        memset(line, 'x', sizeof line);
        int code = protrecv(line);
        if (code == 0) break;
        if (code < 0 || code > 999) abort();
        // The final line is text of at most 1023 characters inside the caller's buffer.
        if (memchr(line, '\0', 1024) == nullptr) abort();
    }
    fuzz_ftp::close_peer(peer);
    return 0;
}
