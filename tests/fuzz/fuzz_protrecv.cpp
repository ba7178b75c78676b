// The FTP reply reader on any reply bytes, split at any point (ftp_stream.h): replies are read
// until the reader gives up, and each reply must come back as a three-digit code with a final
// line that fits the caller's 1024-byte buffer. Then the judges of the welcome, of a command's
// reply and of a transfer's final reply read the same replies, and the server's text of the
// input taken as one line must come out as one clean log line: no control character, bounded,
// and never the password.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ftp.h"
#include "ftp_stream.h"
#include "util.h"

namespace {

const char kPassword[] = "Pw9!x";

void check_server_text(const uint8_t* data, size_t size) {
    char line[1024];
    size_t n = size < sizeof line - 1 ? size : sizeof line - 1;
    memcpy(line, data, n);
    line[n] = '\0';
    char out[320];
    memset(out, 'x', sizeof out);
    ftp_server_text(line, out, sizeof out);
    size_t len = strnlen(out, sizeof out);
    if (len > 305) abort();  // 300 characters and "[...]"
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        if (c < 0x20 || c == 0x7f) abort();
    }
    if (strstr(out, kPassword) != nullptr) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velk_reset_state();  // no test directory: the layer's log lines go nowhere
    snprintf(config_ftppass, sizeof config_ftppass, "%s", kPassword);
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

    // A session as the network test reads it: welcome, replies, a final reply.
    ftp_reset();
    peer = fuzz_ftp::open_scripted_peer(data, size);
    if (ftp_welcome()) {
        char line[1024];
        for (int replies = 0; replies < 64; replies++) {
            int code = ftp_reply("USER", line);
            if (code < -1 || code > 999 || (code > 0 && code >= 400 && code <= 599)) abort();
            if (code <= 0) break;
        }
        ftp_final_reply("STOR");
    }
    fuzz_ftp::close_peer(peer);

    check_server_text(data, size);
    return 0;
}
