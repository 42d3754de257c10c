// The daemon itself, spoken to over its socket with the wire protocol.
#include "wire_support.h"

namespace gpsim {
namespace {

// Each test starts a real daemon process with its own arguments and environment, then either waits
// for the socket path it announces or for its exit status. Clients connect to that path, send
// numbered requests and check the id, kind, error and data of what comes back. Call is used where
// a request is answered at once, Send and Receive where the test must see the order of replies or
// their absence. Addressing and pending requests belong to the simulated card, so one connection
// can affect another's. Stopping the daemon ends whatever is outstanding and removes the socket.
TEST_F(WireTest, ReadyLineQueryRoundTripAndTrace) {
    Daemon d({"--trace", "--seed", "5"}, Env());
    auto path = d.WaitReady();
    ASSERT_TRUE(path) << d.Errors();
    EXPECT_EQ(*path, SocketPath());
    EXPECT_NE(d.banner().find("card socket " + SocketPath()), std::string::npos) << d.banner();
    EXPECT_NE(d.banner().find("default.yaml"), std::string::npos) << d.banner();
    struct stat st {};
    // The daemon has to create this directory itself, with no access for group or others.
    ASSERT_EQ(::stat((dir_ + "/devices").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    Client c(*path);
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.List({22}).error, 0u);
    // The explicit length 6 keeps the closing NUL; from the bare literal the string would end
    // after five characters, and a write without its NUL is refused with 87.
    EXPECT_EQ(c.Call(IOCTL_GP_WRITE, std::string("*IDN?\0", 6)).error, 0u);
    Reply r = c.Call(IOCTL_GP_READ, {}, 100);
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(r.data, "GPCARD,DMM-1000,SIM00022,1.0\n");
    Reply count = c.Call(IOCTL_GP_GET_COUNT, {}, 4);
    EXPECT_EQ(count.kind, kReplyCompleted);
    // The count is that of the last read: the identification is 28 characters plus the newline, 29
    // bytes, well short of the 100 asked for.
    EXPECT_EQ(count.data, Le32(29));

    std::string output;
    // The trace is examined only after the stop, which hands over the daemon's complete output.
    EXPECT_EQ(d.Stop(&output), 0);
    EXPECT_FALSE(fs::exists(SocketPath()));
    // Address 22 is 0x16 and travels with bit 0x80 set, hence 96; 28 closes the list and 00
    // follows it.
    EXPECT_NE(output.find("SET_ADDRESS_LIST hex 96 28 00 -> OK ([22])"), std::string::npos) << output;
    EXPECT_NE(output.find("WRITE [22] \"*IDN?\" -> OK (to 22, 5 bytes with EOI; 22: \"*IDN?\" common command *IDN?)"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("READ [22] size 100 -> OK \"GPCARD,DMM-1000,SIM00022,1.0\\n\""), std::string::npos) << output;
}

TEST_F(WireTest, MalformedRequestsGetErrorsAndOthersAreStillServed) {
    Daemon d({}, Env());
    auto path = d.WaitReady();
    ASSERT_TRUE(path) << d.Errors();
    Client c(*path);
    // Error 1 answers an unknown request code, 87 a known code whose input or output does not fit
    // it. All of these go over one connection, which must stay usable after each refusal.
    EXPECT_EQ(c.Call(GpRequestCode(0x803)).error, 1u);  // not a code of this card
    EXPECT_EQ(c.Call(0x12345678).error, 1u);
    EXPECT_EQ(c.Call(IOCTL_GP_WRITE, "abc").error, 87u);  // no NUL at the end
    EXPECT_EQ(c.Call(IOCTL_GP_WRITE, "").error, 87u);
    EXPECT_EQ(c.Call(IOCTL_GP_GET_RESOURCE, {}, 8).error, 87u);                        // output too small
    EXPECT_EQ(c.Call(IOCTL_GP_SET_TIMEOUT, "\x01\x02").error, 87u);                    // input too short
    // The size is right for an address list, 16 bytes, but without 0x28 among them nothing marks
    // where the addresses stop.
    EXPECT_EQ(c.Call(IOCTL_GP_SET_ADDRESS_LIST, std::string(16, '\x83')).error, 87u);  // no end byte

    // A garbage header announcing the largest input (it happens to be a
    // write, with nobody addressed to listen) fails alone, at once;
    // the connection waits for the input it announced, and its end harms
    // nobody else.
    {
        Client bad(*path);
        // A complete write with no input comes first, so that its 87 shows the connection still in
        // step when the garbage header follows.
        bad.Send(1, IOCTL_GP_WRITE, {}, 0);
        // The length 16 is needed because the header contains zero bytes. Its first four bytes
        // give id 2, low byte first, and the four FF bytes are the announced input length.
        bad.SendRaw(std::string("\x02\x00\x00\x00\x38\x20\x20\x85\xFF\xFF\xFF\xFF\x00\x00\x00\x00", 16));
        auto first = bad.Receive();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->error, 87u);
        auto second = bad.Receive();
        ASSERT_TRUE(second);
        EXPECT_EQ(second->id, 2u);
        // The answer is 21, not 87: the write is refused for want of a listener before any of its
        // input has arrived.
        EXPECT_EQ(second->error, 21u);
        // These bytes count as part of the announced input, so the connection closes at the end of
        // the block with a request half received. The next call on c shows that the daemon
        // survived it.
        bad.SendRaw(std::string(1000, 'x'));
    }

    Reply r = c.Call(IOCTL_GP_GET_RESOURCE, {}, 16);
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(r.data.substr(0, 2), "\xE0\x02");
    EXPECT_EQ(d.Stop(), 0);
}

// Proves the hold by reply order: a later request overtakes the wait, turning notification on does
// not release it, and turning it off does.
TEST_F(WireTest, NotifyWaitIsHeldAndAnsweredByNotifyOff) {
    Daemon d({}, Env());
    auto path = d.WaitReady();
    ASSERT_TRUE(path) << d.Errors();
    Client c(*path);
    c.Send(7, IOCTL_GP_SRQ_NOTIFY_WAIT, {}, 4);
    c.Send(8, IOCTL_GP_GET_RESOURCE, {}, 16);
    // The first reply is the resource's: the wait got no reply at all, not
    // even a pending one.
    auto r = c.Receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, 8u);
    EXPECT_EQ(r->kind, kReplyCompleted);
    c.Send(9, IOCTL_GP_SRQ_NOTIFY_ON);
    r = c.Receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, 9u);
    EXPECT_FALSE(c.Receive(100ms));  // on, no SRQ: still held
    c.Send(10, IOCTL_GP_SRQ_NOTIFY_OFF);
    // Replies are collected by id because the released wait and the switch-off request itself may
    // be answered in either order.
    std::map<uint32_t, Reply> got;
    for (int i = 0; i < 2; ++i) {
        auto x = c.Receive();
        ASSERT_TRUE(x);
        EXPECT_EQ(x->kind, kReplyCompleted);
        got[x->id] = *x;
    }
    ASSERT_EQ(got.count(7), 1u);
    // A wait ended this way counts as a success with an answer, unlike one ended by stopping the
    // daemon, which gets 995.
    EXPECT_EQ(got[7].error, 0u);
    EXPECT_EQ(got[7].data, Le32(4));
    EXPECT_EQ(got[10].error, 0u);
}

// A read with nothing to fetch gets two replies under one id: a pending one at once, and a
// completed one when data arrives.
TEST_F(WireTest, PendingReadIsFinishedWhenAnotherConnectionMakesTheDeviceTalk) {
    Daemon d({}, Env());
    auto path = d.WaitReady();
    ASSERT_TRUE(path) << d.Errors();
    Client a(*path), b(*path);
    // The timeout is set before the read so that the read is still outstanding when b writes.
    EXPECT_EQ(a.Call(IOCTL_GP_SET_TIMEOUT, Le32(0)).error, 0u);
    a.List({5});
    a.Send(1, IOCTL_GP_READ, {}, 64);
    auto pending = a.Receive();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->kind, kReplyPending);
    EXPECT_EQ(pending->error, 0u);
    EXPECT_TRUE(pending->data.empty());
    // The same connection keeps being served while its read waits.
    EXPECT_EQ(a.Call(IOCTL_GP_GET_MY_ADDRESS, {}, 4).error, 0u);
    b.List({5});
    // Connection b never reads. The answer that its query draws from device 5 goes to the read
    // already waiting on a.
    EXPECT_EQ(b.Call(IOCTL_GP_WRITE, std::string("*IDN?\0", 6)).error, 0u);
    auto done = a.Receive();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->id, 1u);
    EXPECT_EQ(done->kind, kReplyCompleted);
    EXPECT_EQ(done->data, "GPCARD,PSU-3003,SIM00005,1.0\n");
}

TEST_F(WireTest, StopFinishesOutstandingRequestsAndRemovesTheSocket) {
    Daemon d({}, Env());
    auto path = d.WaitReady();
    ASSERT_TRUE(path) << d.Errors();
    Client c(*path);
    c.Call(IOCTL_GP_SET_TIMEOUT, Le32(0));
    c.List({7});
    c.Send(1, IOCTL_GP_READ, {}, 64);
    // The pending reply is taken here so that the loop after the stop sees only final replies.
    ASSERT_TRUE(c.Receive());  // pending
    c.Send(2, IOCTL_GP_SRQ_NOTIFY_WAIT, {}, 4);
    // Silence shows that the wait is held, so both requests are outstanding when the daemon is
    // told to stop.
    EXPECT_FALSE(c.Receive(100ms));
    EXPECT_EQ(d.Stop(), 0);
    std::map<uint32_t, uint32_t> errors;
    for (int i = 0; i < 2; ++i)
        if (auto r = c.Receive()) errors[r->id] = r->error;
    // Comparing whole maps also catches a missing reply, since the loop skips an empty Receive
    // without failing.
    EXPECT_EQ(errors, (std::map<uint32_t, uint32_t>{{1, 995}, {2, 995}}));
    EXPECT_FALSE(fs::exists(SocketPath()));
}

TEST_F(WireTest, RefusesDirectoriesOthersCanWriteOrOwn) {
    const std::string devices = dir_ + "/devices";
    ASSERT_EQ(::mkdir(devices.c_str(), 0700), 0);
    // The umask can strip bits from the mode given to mkdir, so chmod sets the exact mode the case
    // needs.
    ASSERT_EQ(::chmod(devices.c_str(), 0777), 0);
    {
        Daemon d({}, Env());
        EXPECT_EQ(d.Wait(), 1);
        EXPECT_NE(d.Errors().find("writable by group or others"), std::string::npos);
    }
    // The outer directory is made acceptable again, so that the next refusal can only come from
    // the class directory inside it.
    ASSERT_EQ(::chmod(devices.c_str(), 0700), 0);
    const std::string cls = devices + "/" + kClassDir;
    ASSERT_EQ(::mkdir(cls.c_str(), 0770), 0);
    ASSERT_EQ(::chmod(cls.c_str(), 0770), 0);
    {
        Daemon d({}, Env());
        EXPECT_EQ(d.Wait(), 1);
        EXPECT_NE(d.Errors().find("refusing " + cls), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(SocketPath()));
    // Both permission cases have run by now; without root only the ownership case is skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "changing a directory's owner needs root";
    // With a private mode restored, the foreign owner is the only ground left for refusal.
    ASSERT_EQ(::chmod(cls.c_str(), 0700), 0);
    ASSERT_EQ(::chown(cls.c_str(), 65534, 65534), 0);
    {
        Daemon d({}, Env());
        EXPECT_EQ(d.Wait(), 1);
        EXPECT_NE(d.Errors().find("owned by user 65534"), std::string::npos);
    }
}

TEST_F(WireTest, FallbackDirectoryIsMadePrivate) {
    const std::string runtime = dir_ + "/run";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    // With GPCARD_DEVICE_DIR absent, the daemon builds its device directory under XDG_RUNTIME_DIR.
    Daemon d({}, {{"GPCARD_DEVICE_DIR", std::nullopt}, {"XDG_RUNTIME_DIR", runtime}});
    auto path = d.WaitReady();
    ASSERT_TRUE(path) << d.Errors();
    EXPECT_EQ(*path, runtime + "/gpcard/devices/" + kClassDir + "/gpcard-sim");
    // Every level the daemon adds is checked, not just the innermost; the runtime directory itself
    // was made by the test.
    for (const std::string& p :
         {runtime + "/gpcard", runtime + "/gpcard/devices", runtime + "/gpcard/devices/" + kClassDir}) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
}

TEST_F(WireTest, LiveSocketRefusedStaleSocketReplaced) {
    {
        Daemon first({}, Env());
        ASSERT_TRUE(first.WaitReady()) << first.Errors();
        Daemon second({}, Env());
        EXPECT_EQ(second.Wait(), 1);
        EXPECT_NE(second.Errors().find("already serving"), std::string::npos);
        // Connecting after the second daemon has exited shows that its failed start did not remove
        // or take over the socket.
        Client c(SocketPath());
        EXPECT_TRUE(c.connected());  // the first is untouched
    }
    // A socket left behind by a killed daemon: nobody listens on it.
    ASSERT_TRUE(fs::exists(SocketPath()));
    // The file's existence alone must not block a start: this daemon has to tell a dead socket
    // from a live one and bind in its place.
    Daemon third({}, Env());
    ASSERT_TRUE(third.WaitReady()) << third.Errors();
    Client c(SocketPath());
    EXPECT_EQ(c.Call(IOCTL_GP_GET_RESOURCE, {}, 16).error, 0u);
}

TEST_F(WireTest, ServesADeviceDirectoryOfAnyDepth) {
    // A Unix socket address on Linux has room for 108 bytes of path. Growing the directory in
    // steps of 41 bytes to at least 300 puts the socket far beyond that.
    std::string devices = dir_;
    while (devices.size() < 300) devices += "/" + std::string(40, 'd');
    Daemon d({}, {{"GPCARD_DEVICE_DIR", devices}});
    auto path = d.WaitReady();
    ASSERT_TRUE(path) << d.Errors();
    EXPECT_EQ(*path, devices + "/" + kClassDir + "/gpcard-sim");
    Client c(*path);
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.Call(IOCTL_GP_GET_RESOURCE, {}, 16).error, 0u);
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    // Only the group and other bits are tested; the owner's bits are left open.
    EXPECT_EQ(st.st_mode & 077, 0u) << "closed to group and others";
    // A second daemon finds the first through the same descriptor path.
    Daemon second({}, {{"GPCARD_DEVICE_DIR", devices}});
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_NE(second.Errors().find("already serving"), std::string::npos);
    EXPECT_EQ(d.Stop(), 0);
    EXPECT_FALSE(fs::exists(*path)) << "the socket is removed at the stop";
}

TEST_F(WireTest, MalformedBenchStopsTheStart) {
    const std::string bench = dir_ + "/bad.yaml";
    // The property has a getter but no default, and it stands on the fifth line of this text,
    // which is the line the message must name.
    std::ofstream(bench) << "spec: \"1.0\"\ndevices:\n  d:\n    properties:\n      p: {getter: {q: \"P?\"}}\n";
    Daemon d({"--bench", bench}, Env());
    EXPECT_EQ(d.Wait(), 1);
    std::string err = d.Errors();
    EXPECT_NE(err.find(bench + ":5: property 'p' needs a default"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(SocketPath()));
}

// Arguments and benches that cannot start a card: a clear message and exit
// status, never an abort (a directory gave 134) or a hang (a FIFO).
TEST_F(WireTest, BadArgumentsAndBenchesSayWhy) {
    const std::string fifo = dir_ + "/fifo.yaml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Status 2 marks arguments that cannot be understood, 1 a bench that cannot be used, and 0 the
    // version request. In the fourth row the option after --bench must not be taken for its file
    // name.
    const struct {
        std::vector<std::string> args;
        int status;
        bool on_stdout;
        std::string text;
    } cases[] = {
        {{"--bench", dir_}, 1, false, "gpcard-sim: " + dir_ + ":1: the bench is a directory"},
        {{"--bench", fifo}, 1, false, "gpcard-sim: " + fifo + ":1: the bench is not a regular file"},
        {{"--bench"}, 2, false, "gpcard-sim: --bench needs a bench file"},
        {{"--bench", "--trace"}, 2, false, "gpcard-sim: --bench needs a bench file"},
        {{"--seed"}, 2, false, "gpcard-sim: --seed needs a number"},
        {{"--bench=" + dir_}, 1, false, "the bench is a directory"},
        {{"--version"}, 0, true, "gpcard-sim "},
        {{"--frobnicate"}, 2, false, "gpcard-sim: unknown argument --frobnicate"},
    };
    for (const auto& c : cases) {
        Daemon d(c.args, Env());
        std::string out;
        EXPECT_EQ(d.Wait(&out), c.status) << c.args[0];
        // Only the version goes to standard output; each complaint must appear on the error
        // stream.
        const std::string shown = c.on_stdout ? out : d.Errors();
        EXPECT_NE(shown.find(c.text), std::string::npos) << c.args[0] << ": " << shown;
    }
    EXPECT_FALSE(fs::exists(SocketPath()));
}

TEST_F(WireTest, BenchWarningsAreShownAtTheStart) {
    const std::string bench = dir_ + "/typo.yaml";
    std::ofstream(bench) << "spec: \"1.0\"\ndevices:\n  d:\n    eom: {GPIB INSTR: {q: \"\\n\", r: \"\\n\"}}\n"
                            "    dialogue:\n      - {q: \"A?\", r: \"1\"}\nresources:\n  GPIB::3::INSTR: {device: d}\n";
    Daemon d({"--bench", bench}, Env());
    ASSERT_TRUE(d.WaitReady()) << d.Errors();
    const std::string err = d.Errors();
    EXPECT_NE(err.find("gpcard-sim: " + bench +
                       ":5: warning: unknown key 'dialogue' in device 'd' (did you mean 'dialogues'?)"),
              std::string::npos)
        << err;
}

TEST_F(WireTest, UserSampleAnswersOverTheSocket) {
    Daemon d({"--bench", SIM_FIXTURES "/user-sample.yaml"}, Env());
    auto path = d.WaitReady();
    ASSERT_TRUE(path) << d.Errors();
    Client c(*path);
    c.List({8});
    // This result is not checked, because a failed write would show in the read that follows.
    c.Call(IOCTL_GP_WRITE, std::string("?IDN\0", 5));
    EXPECT_EQ(c.Call(IOCTL_GP_READ, {}, 100).data, "LSG Serial #1234\n");
}

}  // namespace
}  // namespace gpsim
