// The FTP protocol layer of the network test, fed through a socket pair.
//
// A sequenced-packet socket pair keeps the writer's chunks apart, so every chunk is exactly one
// receive of the reader: a reply split over several receives, or two replies in one, is what the
// table says it is.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ftp.h"
#include "util.h"

namespace {

const char* kPassword = "Secret-77";

unsigned no_sleep(unsigned) {
    return 0;
}

// A TCP socket bound to a free port of the loopback (not listening yet), its address in `addr`;
// -1 when that fails. `rcvbuf`, when given, is the receive buffer of what it accepts.
int bound_loopback(struct sockaddr_in* addr, int rcvbuf = 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    socklen_t len = sizeof *addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(addr), sizeof *addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(addr), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

class FtpLayer : public ::testing::Test {
  protected:
    void SetUp() override {
        velk_reset_state();
        ftp_reset();
        saved_sleep_ = velk_sleep;
        velk_sleep = no_sleep;
        char tmpl[] = "/tmp/velk-ftp-unit-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::ofstream(dir_ + "/config") << "config:runtime:1 min\ntest:network:Gentle\n"
                                        << "config:netmachine:peer.example\n"
                                        << "config:ftppass:" << kPassword << "\n";
        ASSERT_EQ(parse_config("network", dir_.c_str()), 1);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
        k_s = fds[0];
        peer_ = fds[1];
    }

    void TearDown() override {
        if (k_s != 0) close(k_s);
        k_s = 0;
        if (peer_ >= 0) close(peer_);
        ftp_reset();
        velk_reset_state();
        velk_sleep = saved_sleep_;
        std::filesystem::remove_all(dir_);
    }

    // The peer's chunks, one receive each; then, if asked, the peer closes its end.
    void feed(const std::vector<std::string>& chunks, bool close_after = false) {
        for (const std::string& c : chunks) {
            ASSERT_EQ(send(peer_, c.data(), c.size(), 0), static_cast<ssize_t>(c.size()));
        }
        if (close_after) hang_up();
    }

    void hang_up() {
        close(peer_);
        peer_ = -1;
    }

    // What the layer sent to the peer so far.
    std::string sent() {
        std::string out;
        char b[2048];
        ssize_t n;
        while ((n = recv(peer_, b, sizeof b, MSG_DONTWAIT)) > 0) out.append(b, n);
        return out;
    }

    // The messages of the log lines, without their prefix.
    std::vector<std::string> logged() {
        std::vector<std::string> out;
        std::ifstream in(dir_ + "/network.log");
        std::string line;
        while (std::getline(in, line)) {
            size_t at = line.find(" : ");
            out.push_back(at == std::string::npos ? line : line.substr(at + 3));
        }
        return out;
    }

    std::string dir_;
    int peer_ = -1;
    unsigned (*saved_sleep_)(unsigned) = nullptr;
};

const char* kTooShort = "Protocol error, response too short, connection closed";
const char* kBadResponse = "Protocol error, bad response 1, connection closed";
const char* kTooLong = "Protocol error, response line too long, connection closed";
const char* kPasv = "PASV protocol error.  Wanted (x,x,x,x,x,x)\r";

TEST_F(FtpLayer, RepliesGiveTheirCodeAndFinalLine) {
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        bool close_after;
        int code;
        std::string line;     // the final line handed back ("" when the call fails)
        std::string message;  // the one line logged, "" for none
    } cases[] = {
        {"single line", {"220 ready\r\n"}, false, 220, "220 ready\r", ""},
        {"multi-line in three receives",
         {"230-Welcome\r\n", "230-more\r\n", "230 done\r\n"},
         false,
         230,
         "230 done\r",
         ""},
        {"inner lines of other forms",
         {"230-a\r\nhello\r\n230-b\r\n231 x\r\n230 b\r\n"},
         false,
         230,
         "230 b\r",
         ""},
        {"line split inside",
         {"230-Wel", "come\r\n230 do", "ne\r\n"},
         false,
         230,
         "230 done\r",
         ""},
        {"bare line feeds", {"220 ok\n"}, false, 220, "220 ok", ""},
        {"code of non-digits", {"abc ok\r\n"}, false, 0, "abc ok\r", ""},
        {"code split over receives", {"22", "0 ready\r\n"}, false, 220, "220 ready\r", ""},
        {"one byte per receive",
         {"2", "3", "0", "-", "a", "\r", "\n", "2", "3", "0", " ", "b", "\r", "\n"},
         false,
         230,
         "230 b\r",
         ""},
        {"first line under four characters", {"22\r\n"}, false, 0, "", kTooShort},
        {"bare code", {"220\n"}, false, 0, "", kTooShort},
        {"closed inside the code", {"22"}, true, 0, "", "Connection closed"},
        {"bad fourth character", {"220x ready\r\n"}, false, 0, "", kBadResponse},
        // Judged once four bytes are there: the rest of such a line is not waited for.
        {"bad fourth character, line unfinished", {"220x"}, false, 0, "", kBadResponse},
        {"closed before a reply", {}, true, 0, "", "Connection closed."},
        {"closed inside the first line", {"220 rea"}, true, 0, "", "Connection closed"},
        {"closed after an inner line", {"230-a\r\n"}, true, 0, "230-a\r", "Connection closed"},
        {"closed inside the final line",
         {"230-a\r\n230 b"},
         true,
         0,
         "230-a\r",
         "Connection closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        feed(c.chunks, c.close_after);
        char line[1024] = "";
        EXPECT_EQ(protrecv(line), c.code);
        EXPECT_EQ(std::string(line), c.line);
        std::vector<std::string> want;
        if (!c.message.empty()) want.push_back(c.message);
        EXPECT_EQ(logged(), want);
    }
}

// However the bytes of two replies are cut into two receives, the first reply comes back whole
// and the second is read from what is left over (and the receive behind it).
TEST_F(FtpLayer, TwoRepliesSplitAnywhereReadTheSame) {
    const std::string replies = "230-Welcome\r\n230-more\r\n230 done\r\n331 next\r\n";
    for (size_t at = 1; at < replies.size(); at++) {
        SCOPED_TRACE(at);
        TearDown();
        SetUp();
        feed({replies.substr(0, at), replies.substr(at)}, true);
        char line[1024] = "";
        EXPECT_EQ(protrecv(line), 230);
        EXPECT_STREQ(line, "230 done\r");
        EXPECT_EQ(protrecv(line), 331);
        EXPECT_STREQ(line, "331 next\r");
        EXPECT_TRUE(logged().empty());
    }
}

TEST_F(FtpLayer, TextBehindAReplyIsKeptForTheNextOne) {
    feed({"331 ok\r\n230 in\r\n"});
    hang_up();  // the second reply must come from what is pending, not from a receive
    char line[1024];
    EXPECT_EQ(protrecv(line), 331);
    EXPECT_STREQ(line, "331 ok\r");
    EXPECT_STREQ(pending_reply, "230 in\r\n");
    EXPECT_EQ(protrecv(line), 230);
    EXPECT_STREQ(line, "230 in\r");
    EXPECT_STREQ(pending_reply, "");
    EXPECT_EQ(protrecv(nullptr), 0);
    EXPECT_EQ(logged(), std::vector<std::string>{"Connection closed."});
}

TEST_F(FtpLayer, APendingPartOfAReplyIsCompletedByTheNextReceive) {
    feed({"331 ok\r\n230-a\r\n230 i", "n\r\n"});
    EXPECT_EQ(protrecv(nullptr), 331);
    char line[1024];
    EXPECT_EQ(protrecv(line), 230);
    EXPECT_STREQ(line, "230 in\r");
}

TEST_F(FtpLayer, ALineLongerThan1023BytesIsAProtocolError) {
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        int code;
    } cases[] = {
        // 1023 characters and the line feed: the longest line that is collected.
        {"1023 bytes", {"220 " + std::string(1019, 'x'), "\n"}, 220},
        {"1024 bytes held, no line feed", {"220 " + std::string(1020, 'x'), "\n"}, 0},
        {"line feed in the second receive",
         {"220 " + std::string(900, 'x'), std::string(200, 'y') + "\n"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        feed(c.chunks, true);
        char line[1024];
        EXPECT_EQ(protrecv(line), c.code);
        if (c.code == 0) {
            EXPECT_EQ(logged(), std::vector<std::string>{kTooLong});
        } else {
            EXPECT_EQ(strlen(line), 1023u);
        }
    }
}

TEST_F(FtpLayer, ProtsendSendsTheCommandAndReportsAPeerThatIsGone) {
    EXPECT_EQ(protsend("USER anonymous\r\n"), 1);
    EXPECT_EQ(sent(), "USER anonymous\r\n");
    hang_up();
    // No SIGPIPE: the failure comes back as a result, and the system's reason follows.
    EXPECT_EQ(protsend("PASS secret\r\n"), 0);
    EXPECT_EQ(logged(),
              (std::vector<std::string>{"Protocol or socket error", "reason: Broken pipe"}));
}

TEST_F(FtpLayer, PasvRepliesAreParsedStrictly) {
    struct Case {
        const char* reply;
        const char* address;  // nullptr: the parse fails
        int port;
    } cases[] = {
        {"227 Entering Passive Mode (192,168,1,2,19,137)\r\n", "192.168.1.2", 5001},
        {"227 Entering Passive Mode (127,0,0,1,156,64).\r\n", "127.0.0.1", 40000},
        {"227 =( 10, 0,0 ,5,0,21)\r\n", "10.0.0.5", 21},
        {"227 ok (0,0,0,0,0,0)\r\n", "0.0.0.0", 0},
        {"227 (255,255,255,255,255,255)\r\n", "255.255.255.255", 65535},
        {"227 Entering Passive Mode (192,168,1,2,19)\r\n", nullptr, 0},
        {"227 Entering Passive Mode 192,168,1,2,19,137)\r\n", nullptr, 0},
        {"227 Entering Passive Mode (192,168,1,2,19,137\r\n", nullptr, 0},
        {"227 Entering Passive Mode (192,168,1,300,19,137)\r\n", nullptr, 0},
        {"227 Entering Passive Mode (192,168,1,2,19,256)\r\n", nullptr, 0},
        {"227 Entering Passive Mode (192,,1,2,19,137)\r\n", nullptr, 0},
        {"227 Entering Passive Mode (192,a,1,2,19,137)\r\n", nullptr, 0},
        {"227 Entering Passive Mode (192,1x,1,2,19,137)\r\n", nullptr, 0},
        {"227 Entering Passive Mode (192,-1,1,2,19,137)\r\n", nullptr, 0},
        {"227 Entering Passive Mode (192,0001,1,2,19,137)\r\n", nullptr, 0},
        {"227 Entering Passive Mode ()\r\n", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        TearDown();
        SetUp();
        feed({c.reply});
        int ok = ftp_pasv();
        EXPECT_EQ(sent(), "PASV\r\n");
        if (c.address == nullptr) {
            EXPECT_EQ(ok, 0);
            EXPECT_EQ(logged(), std::vector<std::string>{kPasv});
            continue;
        }
        ASSERT_EQ(ok, 1);
        EXPECT_TRUE(logged().empty());
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &pasv_sin.sin_addr, text, sizeof text);
        EXPECT_STREQ(text, c.address);
        EXPECT_EQ(ntohs(pasv_sin.sin_port), c.port);
        EXPECT_EQ(pasv_sin.sin_family, AF_INET);
    }
}

TEST_F(FtpLayer, PasvFailsWithBothMessagesWhenTheReplyCannotBeRead) {
    feed({}, true);
    EXPECT_EQ(ftp_pasv(), 0);
    EXPECT_EQ(logged(),
              (std::vector<std::string>{"Protocol or socket error", "reason: Broken pipe", kPasv}));
}

TEST_F(FtpLayer, PasvFailsWhenTheConnectionClosesBeforeTheReply) {
    // The peer reads nothing and writes nothing, then goes: the send went out, the reply is
    // missing.
    ASSERT_EQ(shutdown(peer_, SHUT_WR), 0);
    EXPECT_EQ(ftp_pasv(), 0);
    EXPECT_EQ(logged(), (std::vector<std::string>{"Connection closed.", kPasv}));
}

// A real TCP control connection on the loopback: the data connection goes to its peer.
TEST_F(FtpLayer, TheDataAddressIsTheControlPeerWithThePasvPort) {
    close(k_s);
    k_s = 0;
    struct sockaddr_in addr;
    int listener = bound_loopback(&addr);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(listen(listener, 1), 0);
    k_s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(k_s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    struct Case {
        const char* named;
        std::vector<std::string> messages;
    } cases[] = {
        {"127.0.0.1", {}},
        {"192.0.2.7",
         {"PASV reply names 192.0.2.7, data connection goes to the control peer "
          "127.0.0.1"}},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named);
        inet_pton(AF_INET, c.named, &pasv_sin.sin_addr);
        pasv_sin.sin_port = htons(40123);
        struct sockaddr_in out;
        ASSERT_EQ(ftp_data_address(&out), 1);
        EXPECT_EQ(out.sin_family, AF_INET);
        EXPECT_EQ(ntohl(out.sin_addr.s_addr), INADDR_LOOPBACK);
        EXPECT_EQ(ntohs(out.sin_port), 40123);
        std::vector<std::string> lines = logged();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + seen, lines.end()), c.messages);
        seen = lines.size();
    }
    close(listener);
}

TEST_F(FtpLayer, NoDataAddressWithoutAnIpv4ControlPeer) {
    struct sockaddr_in out;
    EXPECT_EQ(ftp_data_address(&out), 0);  // k_s is a local socket pair
}

// The judges of the welcome, of a command's reply and of a transfer's final reply: the server's
// own text reaches the log when it refuses or fails, and nothing else does.
TEST_F(FtpLayer, RefusalsAndFailedTransfersAreLoggedWithTheServersText) {
    enum Reader { kWelcome, kReply, kFinal, kExpect };
    struct Case {
        Reader reader;
        const char* verb;
        std::vector<std::string> chunks;
        int result;
        std::vector<std::string> messages;
    } cases[] = {
        {kWelcome, "", {"220 ready\r\n"}, 1, {}},
        {kWelcome, "", {"120 In a moment\r\n", "220 ready\r\n"}, 1, {}},
        {kWelcome,
         "",
         {"421 Too many users, try later.\r\n"},
         0,
         {"Server refused the connection: 421 Too many users, try later."}},
        {kWelcome,
         "",
         {"230 Already in\r\n"},
         0,
         {"Server refused the connection: 230 Already in"}},
        {kWelcome, "", {}, 0, {"ERROR: The server closed the connection before its welcome"}},
        {kWelcome,
         "",
         {"22"},
         0,
         {"Connection closed", "Welcome message missing from peer.example"}},
        {kWelcome,
         "",
         {"120 In a moment\r\n"},
         0,
         {"ERROR: The server closed the connection before its welcome"}},
        {kReply, "USER", {"331 Password required\r\n"}, 331, {}},
        {kReply, "PASS", {"230 Logged in\r\n"}, 230, {}},
        {kReply,
         "PASS",
         {"530 Login incorrect.\r\n"},
         -1,
         {"Server refused PASS: 530 Login incorrect."}},
        {kReply,
         "PASS",
         {"530-Sorry\r\n530 Login incorrect.\r\n"},
         -1,
         {"Server refused PASS: 530 Login incorrect."}},
        {kReply,
         "STOR",
         {"553 Could not create file.\r\n"},
         -1,
         {"Server refused STOR: 553 Could not create file."}},
        {kReply, "RETR", {"450 Busy\r\n"}, -1, {"Server refused RETR: 450 Busy"}},
        {kReply, "STOR", {"125 Already open\r\n"}, 125, {}},
        {kReply, "DELE", {}, 0, {"Connection closed."}},
        {kFinal, "STOR", {"226 Transfer complete\r\n"}, 1, {}},
        {kFinal, "DELE", {"250 Done\r\n"}, 1, {}},
        {kFinal,
         "STOR",
         {"451 Failure writing to local file.\r\n"},
         0,
         {"Server did not complete STOR: 451 Failure writing to local file."}},
        {kFinal, "RETR", {"200 Hm\r\n"}, 0, {"Server did not complete RETR: 200 Hm"}},
        {kFinal, "RETR", {}, 0, {"No final reply to RETR from peer.example", "Connection closed."}},
        {kFinal,
         "STOR",
         {"226"},
         0,
         {"No final reply to STOR from peer.example", "Connection closed"}},
        {kExpect, "USER", {"331 Password required\r\n"}, 331, {}},
        {kExpect, "USER", {"230 No password needed\r\n"}, 230, {}},
        {kExpect, "STOR", {"150 Ok to send data\r\n"}, 150, {}},
        {kExpect, "STOR", {"125 Data connection already open\r\n"}, 125, {}},
        {kExpect,
         "STOR",
         {"200 Hm\r\n"},
         0,
         {"ERROR: The server gave an unexpected reply to STOR: 200 Hm"}},
        {kExpect,
         "USER",
         {"abc x\r\n"},
         0,
         {"ERROR: The server gave an unexpected reply to USER: abc x"}},
        {kExpect,
         "RETR",
         {"550 Failed to open file.\r\n"},
         0,
         {"Server refused RETR: 550 Failed to open file."}},
        {kExpect, "USER", {}, 0, {"Connection closed.", "Protocol error"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verb + (c.chunks.empty() ? std::string("(closed)") : c.chunks.back()));
        TearDown();
        SetUp();
        feed(c.chunks, true);
        int wanted = strcmp(c.verb, "USER") == 0 ? 331 : 150;
        int also = strcmp(c.verb, "USER") == 0 ? 230 : 125;
        int got = c.reader == kWelcome ? ftp_welcome()
                  : c.reader == kReply ? ftp_reply(c.verb, nullptr)
                  : c.reader == kFinal ? ftp_final_reply(c.verb)
                                       : ftp_expect(c.verb, wanted, also);
        EXPECT_EQ(got, c.result);
        EXPECT_EQ(logged(), c.messages);
    }
}

TEST_F(FtpLayer, PasvRefusedIsLoggedWithTheServersTextAlone) {
    feed({"425 Cannot open passive connection.\r\n"});
    EXPECT_EQ(ftp_pasv(), 0);
    EXPECT_EQ(logged(),
              std::vector<std::string>{"Server refused PASV: 425 Cannot open passive connection."});
}

TEST_F(FtpLayer, ServerTextIsOneCleanLineWithoutThePassword) {
    std::string long_text = "530 " + std::string(400, 'x');
    struct Case {
        std::string line;
        std::string text;
    } cases[] = {
        {"530 Login incorrect.\r", "530 Login incorrect."},
        {"530 a\rb\r", "530 ab"},
        {"530 \x1b[2J\x07"
         "bell\x7f",
         "530 ?[2J?bell?"},
        {std::string("530 wrong password ") + kPassword + " for " + kPassword,
         "530 wrong password *** for ***"},
        {"530 Secr\ret-77", "530 ***"},          // a carriage return hides nothing from the mask
        {"530 caf\xc3\xa9", "530 caf\xc3\xa9"},  // the server's own language stays readable
        {long_text, long_text.substr(0, 300) + "[...]"},
        {long_text.substr(0, 300), long_text.substr(0, 300)},
        {long_text.substr(0, 300) + "\r", long_text.substr(0, 300)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        char out[320];
        ftp_server_text(c.line.c_str(), out, sizeof out);
        EXPECT_EQ(std::string(out), c.text);
    }
}

// Only a password of four characters or more is looked for: a shorter one would mask pieces of
// the server's words.
TEST_F(FtpLayer, OnlyAPasswordOfFourOrMoreCharactersIsMasked) {
    struct Case {
        const char* password;
        const char* line;
        const char* text;
    } cases[] = {
        {"p", "550 nothing was kept", "550 nothing was kept"},
        {"ept", "550 nothing was kept", "550 nothing was kept"},
        {"kept", "550 nothing was kept", "550 nothing was ***"},
        {"", "550 nothing was kept", "550 nothing was kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        snprintf(config_ftppass, sizeof config_ftppass, "%s", c.password);
        char out[320];
        ftp_server_text(c.line, out, sizeof out);
        EXPECT_STREQ(out, c.text);
    }
}

// A peer that says nothing: the stop file ends the wait within seconds, while a peer that answers
// at once is still heard after the stop (the delete after a stopped store relies on it).
TEST_F(FtpLayer, AStopRequestEndsAWaitOnAQuietPeer) {
    ASSERT_EQ(ftp_arm(k_s), 0);
    std::ofstream(dir_ + "/stop").put('\n');
    feed({"220 ready\r\n"});
    EXPECT_EQ(protrecv(nullptr), 220);
    EXPECT_EQ(ftp_stopped, 0);

    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(protrecv(nullptr), 0);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_GE(waited, kStopLook - 0.1);
    EXPECT_LT(waited, kStopLook + 3.0);
    EXPECT_EQ(ftp_stopped, 1);
    EXPECT_EQ(logged(), std::vector<std::string>{"Stop requested while waiting for peer.example"});
}

// A block goes out whole through a send buffer far smaller than itself, to a reader that takes
// its time: the sends that take part of it are carried on, not reported as a short send.
TEST_F(FtpLayer, CallsendSendsTheWholeBlockThroughASmallBuffer) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    int small = 4096;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string block(256 * 1024, '\0');
    for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<char>('a' + i % 26);
    std::string got;
    std::thread reader([&] {
        char b[1000];
        ssize_t n;
        while ((n = recv(fds[1], b, sizeof b, 0)) > 0) {
            got.append(b, static_cast<size_t>(n));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    EXPECT_EQ(callsend(fds[0], block.data(), static_cast<int>(block.size())),
              static_cast<int>(block.size()));
    close(fds[0]);
    reader.join();
    close(fds[1]);
    EXPECT_TRUE(got == block);
}

// What was sent last may still sit in the send queue of a store: the drain returns once the
// peer has taken it all in, and not before.
TEST_F(FtpLayer, DrainReturnsOnceThePeerHasTakenEverything) {
    struct sockaddr_in addr;
    int listener = bound_loopback(&addr, 16384);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(listen(listener, 1), 0);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(ftp_connect(fd, &addr), 0);
    int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);

    // Sent without anyone reading: some of it stays queued on our side.
    std::string data(256 * 1024, 'd');
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    size_t queued_in = 0;
    ssize_t n;
    while ((n = send(fd, data.data(), data.size(), MSG_NOSIGNAL)) > 0) queued_in += n;
    fcntl(fd, F_SETFL, flags);
    int queued = 0;
    ASSERT_EQ(ioctl(fd, TIOCOUTQ, &queued), 0);
    ASSERT_GT(queued, 0);

    size_t got = 0;
    std::thread reader([&] {
        char b[4096];
        ssize_t r;
        while (got < queued_in && (r = recv(peer, b, sizeof b, 0)) > 0) got += r;
    });
    EXPECT_EQ(ftp_drain(fd), 0);
    ASSERT_EQ(ioctl(fd, TIOCOUTQ, &queued), 0);
    EXPECT_EQ(queued, 0);
    reader.join();
    EXPECT_EQ(got, queued_in);
    close(fd);
    close(peer);
    close(listener);
}

TEST_F(FtpLayer, ConnectGivesTheSystemsReason) {
    struct sockaddr_in addr;
    int listener = bound_loopback(&addr);
    ASSERT_GE(listener, 0);

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(ftp_connect(fd, &addr), -1);  // bound, not listening: refused
    int err = errno;
    EXPECT_EQ(err, ECONNREFUSED);
    ftp_log_why(err);
    EXPECT_EQ(logged(), std::vector<std::string>{"reason: Connection refused"});
    close(fd);

    ASSERT_EQ(listen(listener, 1), 0);
    fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(ftp_connect(fd, &addr), 0);
    close(fd);
    close(listener);
}

}  // namespace
