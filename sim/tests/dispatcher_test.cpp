// Request dispatch without a socket: every code of the protocol with the
// lengths the library sends, and every fixed record with a wrong length.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "bench_loader.h"
#include "channel/protocol.h"
#include "dispatcher.h"
#include "request_table.h"

namespace gpsim {
namespace {

using namespace gpcard;

struct Recorder : ReplySink {
    struct Done {
        uint32_t id, error;
        std::string data;
    };
    std::vector<uint32_t> pending;
    std::vector<Done> completed;
    std::optional<WaitingRequest> waiting;
    void Pending(uint32_t id) override { pending.push_back(id); }
    void Completed(uint32_t id, uint32_t error, std::string data) override {
        completed.push_back({id, error, std::move(data)});
    }
};

class DispatcherTest : public ::testing::Test {
   protected:
    DispatcherTest() : bench_(LoadBench(SIM_FIXTURES "/test-bench.yaml")), bus_(bench_, 1), dispatcher_(bus_, nullptr) {}

    // A request as the library builds it for the code.
    static Request Valid(const RequestInfo& info) {
        Request r;
        r.id = 1;
        r.code = info.code;
        switch (info.input) {
            case InputRule::None: break;
            case InputRule::Exact: r.input.assign(info.input_size, '\0'); break;
            case InputRule::Terminated: r.input = std::string("ID?\0", 4); break;
            case InputRule::Any: r.input = "ID?"; break;
        }
        if (info.code == IOCTL_GP_SET_ADDRESS_LIST) r.input = std::string("\x83\x28\x00", 3) + std::string(13, '\0');
        if (info.code == IOCTL_GP_IN_BYTE || info.code == IOCTL_GP_IN_WORD) r.input = "\xE0\x02";
        if (info.code == IOCTL_GP_OUT_BYTE || info.code == IOCTL_GP_OUT_WORD) r.input = std::string("\xE1\x02\x00\x00", 4);
        r.output_size = info.output == OutputRule::Exact ? info.output_size : info.output == OutputRule::Any ? 64 : 0;
        return r;
    }
    // The recorder is kept by the test: a waiting request replies into it.
    std::unique_ptr<Recorder> Dispatch(Request r) {
        auto rec = std::make_unique<Recorder>();
        rec->waiting = dispatcher_.Dispatch(std::move(r), 1, session_, *rec);
        return rec;
    }

    Bench bench_;
    Bus bus_;
    Dispatcher dispatcher_;
    Session session_;
};

TEST_F(DispatcherTest, EveryCodeIsAnsweredInItsStyle) {
    int codes = 0;
    for (uint32_t fn = 0x800; fn <= 0x82C; ++fn) {
        const RequestInfo* info = FindRequest(GpRequestCode(fn));
        if (!info) continue;
        ++codes;
        // The list is set afresh so that addressed requests have their device.
        Dispatch(Valid(*FindRequest(IOCTL_GP_SET_ADDRESS_LIST)));
        Request r = Valid(*info);
        const uint32_t out_size = r.output_size;
        auto holder = Dispatch(r);
        Recorder& rec = *holder;
        SCOPED_TRACE(info->name);
        if (info->style == Style::Immediate) {
            EXPECT_TRUE(rec.pending.empty());
            EXPECT_FALSE(rec.waiting);
            ASSERT_EQ(rec.completed.size(), 1u);
            EXPECT_EQ(rec.completed[0].error, kErrorSuccess);
        }
        if (info->style == Style::Held) {
            EXPECT_TRUE(rec.pending.empty());   // no reply at all
            EXPECT_TRUE(rec.completed.empty());
            ASSERT_TRUE(rec.waiting);
            EXPECT_FALSE(bus_.Continue(*rec.waiting->op)) << "held until notification goes off";
            bus_.Run(bus_.NotifyOff());
            auto outcome = bus_.Continue(*rec.waiting->op);
            ASSERT_TRUE(outcome);
            rec.waiting->finish(std::move(*outcome));
            ASSERT_EQ(rec.completed.size(), 1u);
            EXPECT_EQ(rec.completed[0].data, std::string("\x04\x00\x00\x00", 4));
        }
        if (info->style == Style::Completing && rec.completed.empty()) {
            EXPECT_EQ(rec.pending.size(), 1u);
            ASSERT_TRUE(rec.waiting);
            rec.waiting->finish(Outcome::Fail(kErrorOperationAborted, "connection closed"));   // ends the wait
            ASSERT_EQ(rec.completed.size(), 1u);
        }
        for (const auto& c : rec.completed) {
            EXPECT_LE(c.data.size(), out_size);
            if (c.error) {
                EXPECT_TRUE(c.data.empty());
            }
        }
    }
    EXPECT_EQ(codes, 40);
}

TEST_F(DispatcherTest, WrongLengthsAreInvalidParameters) {
    for (uint32_t fn = 0x800; fn <= 0x82C; ++fn) {
        const RequestInfo* info = FindRequest(GpRequestCode(fn));
        if (!info) continue;
        SCOPED_TRACE(info->name);
        std::vector<Request> bad;
        Request r = Valid(*info);
        if (info->input == InputRule::Exact) {
            Request shorter = r;
            shorter.input.pop_back();
            Request longer = r;
            longer.input += '\0';
            bad.push_back(shorter);
            bad.push_back(longer);
        }
        if (info->input == InputRule::None) {
            Request with_input = r;
            with_input.input = "x";
            bad.push_back(with_input);
        }
        if (info->input == InputRule::Terminated) {
            Request no_nul = r;
            no_nul.input = "ID?";
            bad.push_back(no_nul);
        }
        if (info->output == OutputRule::Exact) {
            Request smaller = r, larger = r;
            smaller.output_size -= 1;
            larger.output_size += 1;
            bad.push_back(smaller);
            bad.push_back(larger);
        }
        if (info->output == OutputRule::None) {
            Request with_output = r;
            with_output.output_size = 4;
            bad.push_back(with_output);
        }
        for (const auto& b : bad) {
            auto rec = Dispatch(b);
            ASSERT_EQ(rec->completed.size(), 1u);
            EXPECT_EQ(rec->completed[0].error, kErrorInvalidParameter);
            EXPECT_TRUE(rec->pending.empty());
        }
    }
}

TEST_F(DispatcherTest, UnknownCodesAreInvalidFunctions) {
    for (uint32_t code : {GpRequestCode(0x803), GpRequestCode(0x806), GpRequestCode(0x809), GpRequestCode(0x82D), 0u,
                          0xFFFFFFFFu, IOCTL_GP_WRITE | 1u}) {
        Request r;
        r.code = code;
        auto rec = Dispatch(r);
        ASSERT_EQ(rec->completed.size(), 1u);
        EXPECT_EQ(rec->completed[0].error, kErrorInvalidFunction) << std::hex << code;
    }
}

TEST(TraceFormat, DecodedLine) {
    EXPECT_EQ(ShowBytes("*IDN?\r\n"), "\"*IDN?\\r\\n\"");
    EXPECT_EQ(ShowBytes("say \"hi\"\\"), "\"say \\\"hi\\\"\\\\\"");
    EXPECT_EQ(ShowBytes(std::string("#14\x00\x01\xFF", 6)), "hex 23 31 34 00 01 FF");
    EXPECT_EQ(ShowBytes("abcdef", 3), "\"abc\"... (6 bytes)");
    TraceEntry e;
    e.connection = 2;
    e.id = 17;
    e.name = "READ";
    e.address_list = "[22]";
    e.payload = "size 100";
    e.error = kErrorIoDevice;
    e.note = "from 22, timeout after 0 bytes";
    const TimePoint origin{};
    e.arrived = origin + std::chrono::milliseconds(1500);
    e.finished = e.arrived + std::chrono::milliseconds(250);
    EXPECT_EQ(Trace::Format(e, origin),
              "  1.500000 c2#17 READ [22] size 100 -> ERROR_IO_DEVICE (from 22, timeout after 0 bytes) 250.0 ms");
    e.error = 31;
    EXPECT_NE(Trace::Format(e, origin).find("-> ERROR 31 "), std::string::npos);
}

}  // namespace
}  // namespace gpsim
