#include "bench_environment.h"

#include <signal.h>
#include <stdlib.h>

namespace gpcard::integration {
namespace {

BenchEnvironment* current = nullptr;

}  // namespace

void BenchEnvironment::SetUp() {
    directory_ = std::make_unique<PrivateDirectory>();
    ASSERT_TRUE(directory_->made()) << "no temporary directory";
    // A fixed seed and the trace on: runs repeat, and the trace test can read
    // what this program did on the bus.
    // --strict: a bench of the tests has no key that the daemon would ignore.
    std::vector<std::string> args{"--strict", "--trace", "--seed", "1"};
    if (!bench_.empty()) args.insert(args.end(), {"--bench", bench_});
    daemon_ = std::make_unique<SimDaemon>(directory_->path(), args);
    ASSERT_TRUE(daemon_->WaitReady()) << daemon_->Diagnostics();
    ASSERT_EQ(::setenv("GPCARD_DEVICE_DIR", directory_->path().c_str(), 1), 0);
    library_ = std::make_unique<GpcardLibrary>();
    ASSERT_TRUE(library_->ok()) << library_->error();
    library_->KeepLoaded();  // as for a linked program; see GpcardLibrary::KeepLoaded
    current = this;
}

void BenchEnvironment::TearDown() {
    current = nullptr;
    // A clean stop also says that the daemon's sanitizers found nothing.
    if (daemon_ && daemon_->running()) {
        EXPECT_EQ(daemon_->Stop(SIGTERM), 0) << daemon_->Diagnostics();
    }
    daemon_.reset();
    directory_.reset();
}

BenchEnvironment* BenchEnvironment::Current() { return current; }

}  // namespace gpcard::integration
