// The TCP connection's proof and connection file, byte for byte as
// docs/driver-protocol.md lays them down: tags checked against HMAC-SHA-256
// computed independently (Python's hmac module), every way a server proof or
// a connection file can be wrong, and the file checks of the Linux client.
#include "wire_proof.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "connection_file.h"
#include "platform/standin/tcp_connection.h"
#include "standin_test_support.h"

namespace {

namespace wire = gpcard::wire;
using standin_test::TempDir;

// Each byte becomes two lower-case digits, so 0x0A gives "0a" and a size of 0 gives an empty
// string. Tests compare this text instead of raw memory, so a mismatch prints both values in
// readable form.
std::string Hex(const uint8_t* bytes, std::size_t size) {
    std::string out;
    // Room for two digits and the terminating NUL that snprintf writes.
    char digits[3];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        out += digits;
    }
    return out;
}

// Inputs that the tag constants below depend on: the secret is 00 to 1f, the client nonce 40 to 5f
// and the server nonce 80 to 9f. The ranges do not overlap, so mixing up two of the values changes
// the bytes under the HMAC. Changing any of them means computing both tags again.
struct Fixed {
    wire::Secret secret;
    wire::Nonce client_nonce, server_nonce;
    Fixed() {
        for (int i = 0; i < 32; ++i) {
            secret[i] = static_cast<uint8_t>(i);
            client_nonce[i] = static_cast<uint8_t>(0x40 + i);
            server_nonce[i] = static_cast<uint8_t>(0x80 + i);
        }
    }
};

// hmac.new(bytes(range(32)), b"gpcard server proof v1" + Nc + Ns, sha256), and the client's.
constexpr const char* kServerTag = "9b2d464c4d122164a6910d0cab980f8a1623634d4d20d7a68f61589b8ddca9ee";
constexpr const char* kClientTag = "344320a69ba50eb1ca5b8570a708bf34b39344847e6d6660ff39e3d38ea5a5de";

TEST(WireProof, MessagesAndTagsAreExactlyTheLaidDownBytes) {
    const Fixed f;
    uint8_t hello[wire::kClientHelloSize];
    wire::EncodeClientHello(f.client_nonce, hello);
    EXPECT_EQ(Hex(hello, 8), "4750435001000000");  // "GPCP", version 1
    EXPECT_EQ(std::memcmp(hello + 8, f.client_nonce, 32), 0);

    // The answer is 72 bytes: 8 of magic and version, the server nonce at 8 to 39 and the server's
    // tag at 40 to 71.
    uint8_t answer[wire::kServerProofSize];
    wire::Tag expected_client;
    ASSERT_TRUE(wire::AnswerClientHello(f.secret, hello, f.server_nonce, answer, expected_client));
    EXPECT_EQ(Hex(answer, 8), "4750435001000000");
    EXPECT_EQ(std::memcmp(answer + 8, f.server_nonce, 32), 0);
    EXPECT_EQ(Hex(answer + 40, 32), kServerTag);
    EXPECT_EQ(Hex(expected_client, 32), kClientTag);

    // The client works out its own tag from the answer, and it must equal the one the server put
    // in expected_client. Comparing both with the same constant shows that the two sides agree.
    wire::Tag client_tag;
    ASSERT_TRUE(wire::CheckServerProof(f.secret, f.client_nonce, answer, client_tag));
    EXPECT_EQ(Hex(client_tag, 32), kClientTag);
}

TEST(WireProof, AServerProofWrongInAnyPartOrUnderAnotherSecretIsRefused) {
    const Fixed f;
    uint8_t hello[wire::kClientHelloSize];
    wire::EncodeClientHello(f.client_nonce, hello);
    uint8_t answer[wire::kServerProofSize];
    wire::Tag ignored;
    ASSERT_TRUE(wire::AnswerClientHello(f.secret, hello, f.server_nonce, answer, ignored));
    // One bit of the magic, the version, the server nonce (the tag covers
    // it), the first and the last byte of the tag.
    for (const std::size_t at : {0u, 4u, 8u, 39u, 40u, 71u}) {
        // A fresh copy for each offset keeps exactly one bit wrong at a time, and answer stays
        // intact for the check under another secret.
        uint8_t changed[wire::kServerProofSize];
        std::memcpy(changed, answer, sizeof changed);
        changed[at] ^= 0x01;
        wire::Tag client_tag;
        // A known fill makes any write to the output visible after the refusal.
        std::memset(client_tag, 0xEE, sizeof client_tag);
        EXPECT_FALSE(wire::CheckServerProof(f.secret, f.client_nonce, changed, client_tag)) << "byte " << at;
        // Nothing derived from the secret comes out of a refused proof.
        EXPECT_EQ(Hex(client_tag, 4), "eeeeeeee") << "byte " << at;
    }
    // Only the top bit of the last secret byte differs (1f becomes 9f) while the proof is
    // unchanged, so the refusal can come only from the key, and the key must count to its last
    // byte.
    wire::Secret other;
    std::memcpy(other, f.secret, sizeof other);
    other[31] ^= 0x80;
    wire::Tag client_tag;
    EXPECT_FALSE(wire::CheckServerProof(other, f.client_nonce, answer, client_tag));

    uint8_t bad_hello[wire::kClientHelloSize];
    std::memcpy(bad_hello, hello, sizeof bad_hello);
    // The version is little-endian from offset 4, so changing this byte turns 1 into 2. The call
    // gets answer as its output again, so the checks that need the good proof come before it.
    bad_hello[4] = 2;  // version 2
    EXPECT_FALSE(wire::AnswerClientHello(f.secret, bad_hello, f.server_nonce, answer, ignored));
}

// The same bytes as Fixed::secret, in hex. It has to stay above kGood, which is built from it
// during initialisation in order of definition.
const std::string kSecretHex = "000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0";
const std::string kGood =
    "# gpcard-sim connection file\nversion=1\nhost=127.0.0.1\nport=40123\nsecret=" + kSecretHex + "\n";

TEST(ConnectionFile, TheWrittenFormReadsBackAndKeysComeInAnyOrder) {
    wire::Connection c;
    ASSERT_TRUE(wire::ParseConnectionFile(kGood, &c));
    EXPECT_STREQ(c.host, "127.0.0.1");
    EXPECT_EQ(c.port, 40123);
    EXPECT_EQ(Hex(c.secret, 32), kSecretHex);
    // Formatting must give back the whole text, including the comment line, the key order and the
    // final newline.
    EXPECT_EQ(wire::FormatConnectionFile(c), kGood);

    // Besides the changed order, this text has a comment between keys, a blank line, a host that
    // itself contains colons, the lowest port and a last line without a newline.
    wire::Connection d;
    ASSERT_TRUE(wire::ParseConnectionFile("secret=" + kSecretHex + "\n#x\nport=1\n\nhost=::1\nversion=1", &d));
    EXPECT_STREQ(d.host, "::1");
    EXPECT_EQ(d.port, 1);
}

struct BadFile {
    const char* name;
    std::string text;
};

// Returns kGood without one key's line. The search starts from the newline before the key, so it
// finds a key only below the first line, which the comment in kGood ensures for version. For
// version, that newline is at 28 and the next at 38, so 10 characters go: "version=1" and its
// newline. The key must be present: otherwise at + 1 wraps to 0 and the comment line is erased
// instead.
std::string Without(const std::string& key) {
    std::string text = kGood;
    const std::size_t at = text.find("\n" + key + "=");
    text.erase(at + 1, text.find('\n', at + 1) - at);
    return text;
}

TEST(ConnectionFile, EveryMalformedFileIsRefused) {
    const std::string secret = "secret=" + kSecretHex + "\n";
    // Repeated keys carry the same value as before, so repetition alone must be enough for
    // refusal. Limits are passed by the smallest step: port 65536, a host of 256 bytes, and a
    // secret one byte (two digits) too short or too long. The upper-case secret has the right
    // length of 64 digits, and the oversized file is valid apart from its long comment.
    const std::vector<BadFile> cases = {
        {"empty", ""},
        {"no version", Without("version")},
        {"no host", Without("host")},
        {"no port", Without("port")},
        {"no secret", Without("secret")},
        {"version twice", kGood + "version=1\n"},
        {"port twice", kGood + "port=40123\n"},
        {"unknown key", kGood + "colour=blue\n"},
        {"version 2", "version=2\nhost=h\nport=1\n" + secret},
        {"port 0", "version=1\nhost=h\nport=0\n" + secret},
        {"port 65536", "version=1\nhost=h\nport=65536\n" + secret},
        {"port not a number", "version=1\nhost=h\nport=80a\n" + secret},
        {"blank around =", "version=1\nhost = h\nport=1\n" + secret},
        {"line without =", "version=1\nhost=h\nport=1\nsecret\n"},
        {"empty host", "version=1\nhost=\nport=1\n" + secret},
        {"host over 255 bytes", "version=1\nhost=" + std::string(256, 'h') + "\nport=1\n" + secret},
        {"short secret", "version=1\nhost=h\nport=1\nsecret=" + kSecretHex.substr(2) + "\n"},
        {"long secret", "version=1\nhost=h\nport=1\nsecret=" + kSecretHex + "00\n"},
        {"upper-case secret", "version=1\nhost=h\nport=1\nsecret=" + std::string(64, 'A') + "\n"},
        {"CRLF line ends", "version=1\r\nhost=h\r\nport=1\r\n" + secret},
        {"over 4 KiB", kGood + "#" + std::string(4096, 'x') + "\n"},
    };
    for (const BadFile& c : cases) {
        wire::Connection out;
        EXPECT_FALSE(wire::ParseConnectionFile(c.text, &out)) << c.name;
    }
}

struct FileCase {
    const char* name;
    mode_t mode;
    bool accepted;
};

// The Linux client reads only a regular file of the user's that nobody else
// may read or write: anyone who reads the secret can pose as the card.
TEST(ConnectionFile, TheClientReadsOnlyAPrivateRegularFile) {
    TempDir dir;
    const std::string path = dir.path() + "/connection";
    const std::vector<FileCase> cases = {
        {"0600", 0600, true},          {"0400", 0400, true},         {"group reads", 0640, false},
        {"group writes", 0620, false}, {"others read", 0604, false}, {"others write", 0602, false},
    };
    for (const FileCase& c : cases) {
        // O_EXCL below fails if the file from the previous case is still there. In the first round
        // there is nothing to remove, and the result is ignored.
        unlink(path.c_str());
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, kGood.data(), kGood.size()), static_cast<ssize_t>(kGood.size()));
        close(fd);
        // The mode is set with chmod because the one given to open is reduced by the umask: under
        // 022, 0620 would become 0600 and the case would test nothing.
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        EXPECT_EQ(gpcard::standin::ReadConnectionFile(path).has_value(), c.accepted) << c.name;
    }
    if (geteuid() == 0) {  // only root can give a file away
        // The last case left mode 0602, which is refused by itself. Back at 0600, the owner is the
        // only thing wrong. Root can open the file whoever owns it, so the refusal has to come
        // from an ownership check.
        ASSERT_EQ(chmod(path.c_str(), 0600), 0);
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(gpcard::standin::ReadConnectionFile(path)) << "another user's";
    }
    EXPECT_FALSE(gpcard::standin::ReadConnectionFile(dir.path() + "/missing")) << "missing";
    // The temporary directory is the user's own and has mode 0700, so only its type can rule it
    // out.
    EXPECT_FALSE(gpcard::standin::ReadConnectionFile(dir.path())) << "a directory";
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a
    // reader that blocks would hang the test instead of failing it.
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(gpcard::standin::ReadConnectionFile(fifo)) << "a FIFO (and the read does not block)";
}

}  // namespace
