// The passive-mode exchange on any reply bytes, split at any point (ftp_stream.h), and the
// passive-mode parser on the input as one line: an address is only ever taken from six fields of
// 0 to 255, and a refused reply leaves the last address as it was.
#include <arpa/inet.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ftp.h"
#include "ftp_stream.h"
#include "util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velk_reset_state();
    ftp_reset();

    // The parser alone, on the input as text.
    char line[1024];
    size_t n = size < sizeof line - 1 ? size : sizeof line - 1;
    memcpy(line, data, n);
    line[n] = '\0';
    struct sockaddr_in parsed;
    memset(&parsed, 0xAB, sizeof parsed);
    struct sockaddr_in untouched = parsed;
    if (ftp_parse_pasv(line, &parsed)) {
        if (parsed.sin_family != AF_INET) abort();
    } else if (memcmp(&parsed, &untouched, sizeof parsed) != 0) {
        abort();  // written although refused
    }

    // The exchange: PASV goes out, the scripted replies come back.
    int peer = fuzz_ftp::open_scripted_peer(data, size);
    int ok = ftp_pasv();
    if (!ok && pasv_sin.sin_family != 0) abort();
    if (ok && pasv_sin.sin_family != AF_INET) abort();
    struct sockaddr_in target;
    if (ftp_data_address(&target)) abort();  // no IPv4 peer behind a local pair
    fuzz_ftp::close_peer(peer);
    return 0;
}
