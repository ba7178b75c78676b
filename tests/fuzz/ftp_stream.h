// A scripted FTP peer for the fuzz targets of the protocol layer: the input is cut into pieces
// (each piece is one length byte and up to that many bytes), and each piece arrives as one receive
// on the control connection, so a reply can be split at any point. The peer then closes its side.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ftp.h"
#include "util.h"

namespace fuzz_ftp {

// The replies of `data` written into one end of a sequenced-packet pair; k_s is the other end.
// Returns the peer's end (to be closed by the caller), or -1.
inline int open_scripted_peer(const uint8_t* data, size_t size) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) abort();
    // Every piece waits in the socket until it is read: room for the largest script (many
    // one-byte pieces cost far more than their bytes). What still does not fit is left out
    // rather than waited for, since nobody reads while the script is written.
    int room = 64 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room);
    size_t pos = 0;
    while (pos < size) {
        size_t len = data[pos++];
        if (len == 0) len = 1;
        if (len > size - pos) len = size - pos;
        if (len == 0) break;
        if (send(fds[1], data + pos, len, MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(len))
            break;
        pos += len;
    }
    shutdown(fds[1], SHUT_WR);
    k_s = fds[0];
    return fds[1];
}

inline void close_peer(int peer) {
    close(k_s);
    close(peer);
    k_s = 0;
}

}  // namespace fuzz_ftp
