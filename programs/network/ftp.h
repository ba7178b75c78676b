// The FTP protocol layer of the network test: the send and receive wrappers every socket call of
// the program goes through, the reply reader (multi-line replies, text left over for the next
// reply) and the passive-mode reply parser.
//
// The layer never opens or closes a socket: the caller sets k_s to the connected control socket
// (any stream or sequenced-packet socket will do, so a test or a fuzzer can hand it one end of a
// socketpair and write replies into the other) and clears it when it closes the connection.
// Every message goes to the log as a plain line; failures are told by the return value alone.
#pragma once

#include <netinet/in.h>
#include <stddef.h>

extern int k_s;                      // the control connection; 0 while none is open
extern struct sockaddr_in pasv_sin;  // the address and port of the last passive-mode reply
extern char pending_reply[2050];     // reply text received behind the end of the last reply

// One send(2) / recv(2) call; the result is the system call's. Sends never raise SIGPIPE: a peer
// that has gone away gives -1, which the caller reports.
int callsend(int fd, const char* data, int len);
int callrecv(int fd, char* buffer, int size);

// Sends a command (built by the caller with its "\r\n") on k_s: 1 when it went out, else 0.
int protsend(const char* command);

// Reads one complete reply from k_s and returns its three-digit code (0: no valid reply). When
// `line` is given (1024 bytes) it receives the reply's final line without its line feed. A line
// longer than 1023 bytes cannot be collected and is a protocol error.
int protrecv(char* line);

// Sends "PASV", reads the reply and fills pasv_sin with the address and port it names: 1 or 0.
int ftp_pasv();

// Parses the "(h1,h2,h3,h4,p1,p2)" of a passive-mode reply line into `out` (the line is changed:
// its first ")" becomes ","). Every field must be a decimal number from 0 to 255. 1 or 0; `out`
// is written only on success.
int ftp_parse_pasv(char* line, struct sockaddr_in* out);

// The address the data connection goes to: the control connection's peer, with the port of the
// passive-mode reply. A reply that names another machine is not followed (a hostile or
// misconfigured server could aim the test at a third machine); that is logged. 1 or 0 (the
// control socket has no IPv4 peer).
int ftp_data_address(struct sockaddr_in* out);

// Empties pending_reply and pasv_sin, as at the start of the process (for tests and fuzzers).
void ftp_reset();
