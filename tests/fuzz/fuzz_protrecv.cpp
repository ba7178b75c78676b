// The FTP reply reader on any reply bytes, split at any point (ftp_stream.h): replies are read
// until the reader gives up, and each reply must come back as a three-digit code with a final
// line that fits the caller's 1024-byte buffer; the same bytes sent one per receive must read
// as the same replies. Then the judges of the welcome, of a command's
// reply and of a transfer's final reply read the same replies, and the server's text of the
// input taken as one line must come out as one clean log line: no control character, bounded,
// and never the password.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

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

// The replies read from a script: each code and final line, until the reader gives up.
std::string read_all(const uint8_t* data, size_t size) {
    ftp_reset();
    int peer = fuzz_ftp::open_scripted_peer(data, size);
    std::string out;
    // Each reply read takes at least one line of five bytes or ends the loop, so this ends.
    for (int replies = 0; replies < 4096; replies++) {
        char line[1024 + 16];
        memset(line, 'x', sizeof line);
        int code = protrecv(line);
        if (code < 0 || code > 999) abort();
        // The final line is text of at most 1023 characters inside the caller's buffer.
        if (code != 0 && memchr(line, '\0', 1024) == nullptr) abort();
        out += std::to_string(code) + ":" + (code != 0 ? line : "") + "\n";
        if (code == 0) break;
    }
    fuzz_ftp::close_peer(peer);
    return out;
}

// The bytes the script sends, each in a receive of its own.
std::vector<uint8_t> one_byte_pieces(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out;
    size_t pos = 0;
    while (pos < size) {
        size_t len = data[pos++];
        if (len == 0) len = 1;
        if (len > size - pos) len = size - pos;
        for (size_t i = 0; i < len; i++) {
            out.push_back(1);
            out.push_back(data[pos + i]);
        }
        pos += len;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velk_reset_state();  // no test directory: the layer's log lines go nowhere
    snprintf(config_ftppass, sizeof config_ftppass, "%s", kPassword);
    std::string replies = read_all(data, size);
    // However the bytes are cut into receives, the replies read are the same.
    if (size <= 1024) {  // one receive a byte: as many as a socket's queue surely takes
        std::vector<uint8_t> bytes = one_byte_pieces(data, size);
        if (read_all(bytes.data(), bytes.size()) != replies) abort();
    }
    int peer = -1;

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
        int code = ftp_expect("STOR", 150, 125);
        if (code != 0 && code != 150 && code != 125) abort();
        ftp_final_reply("STOR");
    }
    fuzz_ftp::close_peer(peer);

    check_server_text(data, size);
    return 0;
}
