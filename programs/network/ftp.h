// The FTP protocol layer of the network test: the send and receive wrappers every socket call of
// the program goes through, the bounded wait behind them, the reply reader (multi-line replies,
// text left over for the next reply), the judges of the welcome, of a command's reply and of a
// transfer's final reply, and the passive-mode reply parser.
//
// The layer never opens or closes a socket: the caller sets k_s to the connected control socket
// (any stream or sequenced-packet socket will do, so a test or a fuzzer can hand it one end of a
// socketpair and write replies into the other) and clears it when it closes the connection.
// Every message goes to the log as a plain line; failures are told by the return value alone.
//
// No wait on the peer is endless. Each unit of work (a connect, a command sent, a whole reply or
// a whole block received, and a send from each time the peer took in some of it) has
// kPeerAllowance seconds; a wait that runs past it
// gives -1 with errno ETIME (a value no socket call gives). Once a wait has lasted kStopLook
// seconds the stop file is looked at every kStopLook seconds: a stop request ends the wait with
// -1 and errno ECANCELED, logs "Stop requested while waiting for <host>" and sets ftp_stopped.
// Once the caller has acted on a stop itself (a store ended at a checkpoint) it clears
// ftp_stop_ends_waits: what follows (the store's final reply, the delete) is the orderly end of
// the work, waited for within the allowance, so a server still taking in what was sent is not
// cut off.
// The run time ends no wait by itself: a peer that went quiet just before the end of the run is
// still heard within its allowance. But a pass that is still going on one allowance after the
// end of the run time (or after its own start, for a pass begun later) is ended there, with
// ETIME, however steadily a slow peer keeps making progress: the run time plus one allowance
// bounds the work. ftp_log_why tells the two time-outs apart.
#pragma once

#include <netinet/in.h>
#include <stddef.h>

constexpr int kPeerAllowance = 60;  // seconds the peer may take for one unit of work
constexpr int kStopLook = 2;        // seconds between looks at the stop file while waiting

extern int k_s;                      // the control connection; 0 while none is open
extern struct sockaddr_in pasv_sin;  // the address and port of the last passive-mode reply
extern char pending_reply[2050];     // reply text received behind the end of the last reply
extern int ftp_stopped;              // 1 once a stop request ended a wait on the peer
extern int ftp_stop_ends_waits;      // 1 (the start value): a stop request ends a wait

// A pass begins: once the run time is over, its bound is one allowance from now.
void ftp_pass_begins();

// A unit of work begins: the peer's allowance starts again. callsend and ftp_connect call it
// themselves; a caller that receives (a reply, a block) calls it before the first callrecv.
void peer_progress();

// The wait slices of a connected socket: a blocking send or receive that gets nowhere for a
// second returns, so that the allowance and the stop file are looked at. ftp_connect arms the
// sockets it connects; a socket connected otherwise (a test's socket pair) is armed with this,
// or made non-blocking. 0, or -1 with errno.
int ftp_arm(int fd);

// Sends all `len` bytes (several send(2) calls when the peer takes them slowly): `len`, or -1
// with errno. The allowance runs from each time the peer took some of it. `sent`, when given,
// tells how many bytes went out (also on failure: the block that failed is the one behind them).
// Sends never raise SIGPIPE: a peer that has gone away gives -1 (EPIPE), which the caller reports.
int callsend(int fd, const char* data, int len, int* sent = nullptr);
// One receive of at most `size` bytes once some are there: the count, 0 at the end of the stream,
// -1 with errno (ETIME and ECANCELED as above).
int callrecv(int fd, char* buffer, int size);
// Connects `fd` to `to` within one allowance and arms it: 0, or -1 with errno (ETIMEDOUT when
// the allowance ran out).
int ftp_connect(int fd, const struct sockaddr_in* to);

// Waits until the peer has taken in everything sent on `fd` (its send queue is empty), the
// allowance running from each time the queue shrank: what was sent last may sit in the queue
// for a while on a slow link, and the final reply comes only after it. 0 (also for a socket
// without a queue to look at), or -1 with errno (ETIME, ECANCELED).
int ftp_drain(int fd);

// The reason behind a send, receive or connect that gave -1 with `err`, on the line after the
// caller's own message: "reason: <the system's text>", or for a spent allowance "Timed out: no
// progress from <host> for 60 seconds", or for a pass ended past the run time "Timed out: the
// pass with <host> went on 60 seconds past the run time"; nothing for a stop request (its line
// is logged already).
void ftp_log_why(int err);

// Sends a command (built by the caller with its "\r\n") on k_s: 1 when it went out, else 0.
int protsend(const char* command);

// Reads one complete reply from k_s and returns its three-digit code (0: no valid reply). The
// reply is collected however its bytes are cut into receives, within one allowance: its first
// line's code and separator ("220 " for a reply of one line, "220-" for the first of several,
// which end at the first line that begins with the same code and a blank), then line by line.
// Text behind the reply is kept for the next one. When `line` is given (1024 bytes) it receives
// the reply's final line without its line feed. A line longer than 1023 bytes cannot be collected
// and is a protocol error; so is a first line shorter than four characters, or one whose fourth
// is neither "-" nor a blank. Failures are logged: "Connection closed." when the connection ended
// before a byte of the reply, "Connection closed" inside it, or the protocol error.
int protrecv(char* line);

// The server's own text of a reply line, fit for one log line: carriage returns removed, other
// control characters shown as "?", the FTP password masked should the server echo it (a password
// of 4 characters or more: a shorter one would mask pieces of ordinary words), and at most
// 300 characters (a longer text ends in "[...]"). `out` holds `size` bytes (at least 320).
void ftp_server_text(const char* line, char* out, size_t size);

// Reads the welcome: 1 for 220 (after a 120 "ready soon", the next reply). Else 0, logged:
// "Server refused the connection: <reply>"; "ERROR: The server closed the connection before its
// welcome" when it hung up without a byte; or the reader's message and "Welcome message missing
// from <host>" when no valid welcome came.
int ftp_welcome();
// Reads the reply to the command `verb` just sent (into `line` too, when given): the code of a
// reply that does not refuse; 0 when no valid reply came (the reader said why); -1 when the
// server refused (4xx, 5xx), logged as "Server refused <verb>: <reply>".
int ftp_reply(const char* verb, char* line);
// Reads the reply to `verb` and wants the code `wanted` or `also` (0 for none): that code, or 0,
// logged: a refusal as ftp_reply logs it, any other reply as "ERROR: The server gave an
// unexpected reply to <verb>: <reply>", and a reply that could not be read with the reader's
// message and "Protocol error" (nothing more for a stop request).
int ftp_expect(const char* verb, int wanted, int also);
// Reads the final reply of a transfer: 1 for 226 or 250. Else 0, logged: "Server did not
// complete <verb>: <reply>", or when no valid reply came "No final reply to <verb> from <host>"
// and then the reader's message.
int ftp_final_reply(const char* verb);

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

// Drops reply text held from a connection that is closed now: it is no reply of the next one.
void ftp_forget_pending();
// Empties pending_reply and pasv_sin, clears ftp_stopped and sets ftp_stop_ends_waits, as at the
// start of the process (for tests and fuzzers).
void ftp_reset();
