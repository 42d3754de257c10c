// The card over TCP (--tcp): the connection file, the proof that opens every
// TCP connection, and the connections that fail it, which are closed,
// counted and traced while the card serves everyone else.
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "connection_file.h"
#include "wire_proof.h"
#include "wire_support.h"

namespace gpsim {
namespace {

namespace wire = gpcard::wire;

// Runs the daemon as a child process listening on TCP and plays the client's half of the opening
// proof by hand, both correctly and wrongly. Start comes first in a test that connects: it takes
// the port and the secret from the ready line and the connection file, and Connect and Hello work
// from them. Hello stops just short of sending the client's tag, so that a test can send it joined
// to a request, spoil it or leave it out. Results are read from the replies, from how the
// connection ends, and from the trace and totals that the daemon has printed by the time it stops.
class TcpTest : public WireTest {
   protected:
    // Starts the daemon with --tcp 0 and reads where it listens.
    void Start(std::vector<std::string> extra = {}) {
        // Port 0 leaves the choice of a free port to the system, so the real one is known only
        // from the ready line. The failure test searches the trace for its PROOF lines.
        std::vector<std::string> args = {"--tcp", "0", "--trace"};
        args.insert(args.end(), extra.begin(), extra.end());
        // emplace destroys a daemon left from an earlier Start, so a test may start twice.
        daemon_.emplace(args, Env());
        const std::optional<std::string> ready = daemon_->WaitReady();
        ASSERT_TRUE(ready) << daemon_->Errors();
        // "<socket> tcp 127.0.0.1:<port> <connection file>"
        const std::string tcp = SocketPath() + " tcp 127.0.0.1:";
        ASSERT_EQ(ready->rfind(tcp, 0), 0u) << *ready;
        // The search begins behind the prefix. With "40123 /tmp/x" left there, the port is 40123
        // and the whole rest, spaces included, is the file's path.
        const std::size_t space = ready->find(' ', tcp.size());
        ASSERT_NE(space, std::string::npos) << *ready;
        port_ = static_cast<uint16_t>(std::stoi(ready->substr(tcp.size(), space - tcp.size())));
        connection_file_ = ready->substr(space + 1);
        std::ifstream in(connection_file_);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_TRUE(wire::ParseConnectionFile(text, &connection_)) << text;
        EXPECT_EQ(connection_.port, port_);
        EXPECT_STREQ(connection_.host, "127.0.0.1");
    }

    int Connect() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
    }

   public:
    // TCP may deliver a message in pieces, so this loops until size bytes are in. The 5 s limit
    // applies to each wait, not to the whole; a timeout, an error or the end of the stream gives
    // false.
    static bool ReadExactly(int fd, uint8_t* into, size_t size) {
        while (size > 0) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1) return false;
            const ssize_t n = ::recv(fd, into, size, 0);
            if (n <= 0) return false;
            into += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    static void SendAll(int fd, const void* bytes, size_t size) {
        // With MSG_NOSIGNAL, a connection the daemon has already closed shows up as a failed send
        // instead of a SIGPIPE that would end the test process.
        ASSERT_EQ(::send(fd, bytes, size, MSG_NOSIGNAL), ssize_t(size));
    }

   public:
    // Hello, the server's proof (checked) and the client's tag: what a
    // client sends after the hello, or nothing when the server's proof fails.
    std::optional<std::string> Hello(int fd) {
        wire::Nonce nonce = {1, 2, 3};
        uint8_t hello[wire::kClientHelloSize];
        wire::EncodeClientHello(nonce, hello);
        SendAll(fd, hello, sizeof hello);
        uint8_t proof[wire::kServerProofSize];
        wire::Tag tag;
        // The same nonce that went out in the hello goes into the check, which also yields the
        // tag; the tag is used only if the check holds.
        if (!ReadExactly(fd, proof, sizeof proof) || !wire::CheckServerProof(connection_.secret, nonce, proof, tag))
            return std::nullopt;
        // The tag is binary and may contain zero bytes, hence the explicit length.
        return std::string(reinterpret_cast<const char*>(tag), sizeof tag);
    }

   protected:
    std::optional<Daemon> daemon_;
    uint16_t port_ = 0;
    std::string connection_file_;
    wire::Connection connection_;
};

TEST_F(TcpTest, AProvenConnectionIsServedAndItsFirstRequestMayFollowTheProof) {
    Start();
    EXPECT_EQ(connection_file_, dir_ + "/devices/" + kClassDir + "/connection");
    struct stat st {};
    ASSERT_EQ(::stat(connection_file_.c_str(), &st), 0);
    // The mask drops the file type bits. The file holds the secret, so only its owner may read or
    // write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(fs::directory_entry(fs::path(connection_file_).parent_path()).is_directory(), true);

    Client c(Connect());
    const std::optional<std::string> tag = Hello(c.fd());
    ASSERT_TRUE(tag) << "the daemon's proof holds";
    // The tag and the first request in one segment.
    c.SendRaw(*tag + RequestBytes(7, IOCTL_GP_GET_COUNT, {}, 4));
    // The first bytes to arrive must already be the reply's header: the daemon sends no
    // acknowledgement of the tag.
    const std::optional<Reply> r = c.Receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, 7u);
    EXPECT_EQ(r->data.size(), 4u);
    EXPECT_EQ(c.List({22}).error, 0u);
    // The length of 6 keeps the zero byte after the five characters of the query.
    EXPECT_EQ(c.Call(IOCTL_GP_WRITE, std::string("*IDN?\0", 6)).error, 0u);
    EXPECT_EQ(c.Call(IOCTL_GP_READ, {}, 100).data, "GPCARD,DMM-1000,SIM00022,1.0\n");

    std::string output;
    EXPECT_EQ(daemon_->Stop(&output), 0);
    EXPECT_FALSE(fs::exists(connection_file_)) << "removed at exit";
    EXPECT_NE(output.find("tcp proofs: 1 passed, 0 failed"), std::string::npos) << output;
}

TEST_F(TcpTest, EachSecretIsFreshAndAnExplicitConnectionFileIsUsed) {
    const std::string path = dir_ + "/elsewhere.conn";
    Start({"--connection-file", path});
    EXPECT_EQ(connection_file_, path);
    // Copied now because the second Start overwrites connection_.
    const wire::Connection first = connection_;
    EXPECT_EQ(daemon_->Stop(), 0);
    EXPECT_FALSE(fs::exists(path));
    Start({"--connection-file", path});
    EXPECT_NE(std::memcmp(first.secret, connection_.secret, sizeof first.secret), 0);
}

// Every way to fail the proof: the connection is closed unanswered, the
// failure counted and traced, and a Unix client in between goes on.
TEST_F(TcpTest, FailedProofsAreClosedCountedAndTracedAndHarmNobodyElse) {
    Start();
    Client local(SocketPath());
    ASSERT_TRUE(local.connected());
    struct Failure {
        const char* name;
        const char* note;  // as traced
        void (*play)(TcpTest&, int fd);
    } failures[] = {
        {"a request first", "no proof hello",
         [](TcpTest&, int fd) {
             // A 16-byte header and 24 bytes of input make 40 bytes, as long as the hellos below,
             // so this differs from them in content and not in length.
             const std::string r = RequestBytes(1, IOCTL_GP_GET_COUNT, std::string(24, 'x'), 4);
             SendAll(fd, r.data(), r.size());
         }},
        {"wrong magic", "no proof hello",
         [](TcpTest&, int fd) {
             uint8_t hello[40] = {'G', 'P', 'C', 'Q', 1};
             SendAll(fd, hello, sizeof hello);
         }},
        {"version 2", "no proof hello",
         [](TcpTest&, int fd) {
             uint8_t hello[40] = {'G', 'P', 'C', 'P', 2};
             SendAll(fd, hello, sizeof hello);
         }},
        {"wrong client tag", "wrong client proof",
         [](TcpTest& t, int fd) {
             // The exchange is correct up to the tag, in which a single bit of the last byte is
             // then flipped.
             std::optional<std::string> tag = t.Hello(fd);
             ASSERT_TRUE(tag);
             (*tag)[31] = static_cast<char>((*tag)[31] ^ 1);
             SendAll(fd, tag->data(), tag->size());
         }},
        {"a client without the secret", "wrong client proof",
         [](TcpTest&, int fd) {
             uint8_t hello[40] = {'G', 'P', 'C', 'P', 1};
             SendAll(fd, hello, sizeof hello);
             uint8_t proof[72];
             // Taking the server's proof off the stream first leaves nothing for the later Receive
             // to find but the end.
             ASSERT_TRUE(ReadExactly(fd, proof, sizeof proof));
             uint8_t guess[32] = {};
             SendAll(fd, guess, sizeof guess);
         }},
        {"hangs up after the hello", "closed before its proof",
         [](TcpTest&, int fd) {
             // Only the sending side is shut down afterwards, so the daemon meets the end of the
             // stream where the tag should come.
             uint8_t hello[40] = {'G', 'P', 'C', 'P', 1};
             SendAll(fd, hello, sizeof hello);
             ::shutdown(fd, SHUT_WR);
         }},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        Client c(Connect());
        f.play(*this, c.fd());
        // Closed, with nothing but the server's proof (if it got a hello) before the end.
        EXPECT_FALSE(c.Receive(2s).has_value());
        EXPECT_EQ(local.Call(IOCTL_GP_GET_COUNT, {}, 4).kind, kReplyCompleted);
    }
    // Slow: nothing within the time limit.
    Client slow(Connect());
    // The clock starts after the connection is made, so the daemon's own limit may already be
    // running; the 100 ms allowance below covers that.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(local.Call(IOCTL_GP_GET_COUNT, {}, 4).kind, kReplyCompleted);
    // One call to Closed waits 2 s at most, so four give the daemon up to 8 s, and the first
    // success ends the waiting.
    EXPECT_TRUE(slow.Closed() || slow.Closed() || slow.Closed() || slow.Closed());
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(wire::kProofTimeoutMs - 100));

    std::string output;
    EXPECT_EQ(daemon_->Stop(&output), 0);
    // Six failures from the table and the slow client make 7; the Unix client has no part in the
    // count.
    EXPECT_NE(output.find("tcp proofs: 0 passed, 7 failed"), std::string::npos) << output;
    for (const Failure& f : failures)
        EXPECT_NE(output.find(std::string("PROOF -> ERROR 5 (") + f.note + ")"), std::string::npos) << output;
    EXPECT_NE(output.find("PROOF -> ERROR 5 (no proof within the time limit)"), std::string::npos) << output;
}

TEST_F(TcpTest, BadTcpOptionsAreRefusedBeforeTheCardStarts) {
    // Among these, 65536 is one above the largest port, ::1:0 is an IPv6 address without brackets,
    // two addresses lack a port, and a connection file is named without --tcp.
    const std::vector<std::vector<std::string>> cases = {
        {"--tcp", "port"}, {"--tcp", "65536"},         {"--tcp", "::1:0"}, {"--tcp", "127.0.0.1:"},
        {"--tcp"},         {"--connection-file", "x"}, {"--tcp", "[::1]"},
    };
    for (const auto& args : cases) {
        Daemon d(args, Env());
        // No signal is sent: the daemon must exit by itself, with status 2, within the 10 s or so
        // that Wait allows.
        EXPECT_EQ(d.Wait(), 2) << args.back();
        EXPECT_NE(d.Errors().find("gpcard-sim: "), std::string::npos) << args.back();
    }
}

}  // namespace
}  // namespace gpsim
