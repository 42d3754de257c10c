// SetupAPI: the record-size contract, the order of the interfaces, and the
// device directory rules.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "platform/standin/device_directory.h"
#include "platform/standin/driver.h"
#include "platform/standin/test_hooks.h"
#include "standin_test_support.h"

namespace {

using gpcard::standin::GuidString;
using gpcard::standin::RegisterDevice;
using gpcard::standin::UnregisterAllDevices;
using standin_test::kTestClass;
using standin_test::LeaveStaleSocket;
using standin_test::Listener;
using standin_test::ScopedEnv;
using standin_test::TempDir;

// Finishes each request inside Dispatch without looking at it. The tests here register it only to
// put an in-process entry on the list; none of them opens it or sends it a request.
class NullDriver : public gpcard::standin::DeviceDriver {
    void Dispatch(const gpcard::standin::IoRequest&, gpcard::standin::IoCompletion completion) override {
        completion.Complete(0);
    }
};

// Walks the whole client sequence: get a set, enumerate by index, ask for each detail's size,
// fetch it, destroy the set. The paths come back in enumeration order, so callers can compare
// order as well as content. The checks are EXPECT because the ASSERT macros return without a value
// and do not compile in a function that returns one.
std::vector<std::string> ListedPaths(const GUID& cls = kTestClass) {
    std::vector<std::string> paths;
    HDEVINFO set = SetupDiGetClassDevsA(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    EXPECT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    // The loop stops at the first FALSE, whatever the reason, so the error check after it is what
    // tells the end of the list from a failure. With an empty set it stops at index 0 and the
    // result is an empty vector.
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &cls, i, &data); ++i) {
        DWORD size = 0;
        // This call is meant to fail: with no buffer it only reports the number of bytes needed,
        // so its result is ignored.
        SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &size, nullptr);
        std::vector<char> block(size);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(block.data());
        // cbSize takes the size of the fixed structure, not of the block, which is usually longer
        // because the path runs on past the declared array.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, size, nullptr, nullptr));
        paths.emplace_back(detail->DevicePath);
    }
    // Read before the set is destroyed, since a later API call may replace the thread's last
    // error.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    return paths;
}

// Gives each test a fresh device directory with the test class's subdirectory in it, and points
// GPCARD_DEVICE_DIR there. Sockets that a test creates in class_dir_ are therefore what the lookup
// finds.
class SetupApi : public ::testing::Test {
   protected:
    void SetUp() override {
        class_dir_ = dir_.path() + "/" + GuidString(kTestClass);
        // The mode matters: a class directory that others can write lists no sockets, so a looser
        // one would make the tests that expect sockets fail.
        ASSERT_EQ(mkdir(class_dir_.c_str(), 0700), 0);
    }
    void TearDown() override {
        // Drivers are registered through free functions and not through the fixture, so they have
        // to be removed here or they would turn up in the next test's list. The count after it
        // catches a set that a test or ListedPaths did not destroy.
        UnregisterAllDevices();
        EXPECT_EQ(gpcard::standin::test::OpenHandles(gpcard::standin::test::HandleKind::DeviceInfoSet), 0u);
    }
    TempDir dir_;
    // Declared after dir_ because its initialiser reads dir_.path(); members are built in
    // declaration order.
    ScopedEnv env_{"GPCARD_DEVICE_DIR", dir_.path()};
    std::string class_dir_;
};

TEST(GuidString, IsBracedUpperCase) {
    // The first three fields are printed as numbers and the last eight bytes in array order, with
    // a dash after the second: A2 E3 gives "A2E3-", then "0008C76B2933". The bytes 0x00 and 0x08
    // show that leading zeros are kept.
    const GUID card = {0x8286AF40, 0x9C5E, 0x11D3, {0xA2, 0xE3, 0x00, 0x08, 0xC7, 0x6B, 0x29, 0x33}};
    EXPECT_EQ(GuidString(card), "{8286AF40-9C5E-11D3-A2E3-0008C76B2933}");
}

TEST_F(SetupApi, InProcessDriversComeFirstThenSocketsInByteOrderOfNames) {
    // This name sorts after "/inprocess/a" but is registered before it, so seeing it first proves
    // that in-process drivers keep their registration order and are not sorted.
    RegisterDevice(kTestClass, "/inprocess/second-registered-first", std::make_shared<NullDriver>());
    RegisterDevice(kTestClass, "/inprocess/a", std::make_shared<NullDriver>());
    // A second class checks the filter both ways: its device must not appear among the test
    // class's paths, and the test class's sockets must not appear among its own.
    const GUID other = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
    RegisterDevice(other, "/inprocess/other-class", std::make_shared<NullDriver>());
    std::vector<std::unique_ptr<Listener>> drivers;
    // Created out of order on purpose. Byte order puts "A10" before "A9" ('1' is below '9'),
    // capitals before small letters, and the name starting with byte 0xC3 last. A numeric or
    // case-blind sort would differ, and so would comparing signed chars, where 0xC3 is negative
    // and would come first.
    for (const char* name : {"b", "\xC3\xA9", "A9", "a", "A10"})
        drivers.push_back(std::make_unique<Listener>(class_dir_ + "/" + name));
    // Not sockets, or not directly: never listed.
    ASSERT_EQ(mkdir((class_dir_ + "/Adir").c_str(), 0700), 0);
    FILE* plain = fopen((class_dir_ + "/Afile").c_str(), "w");
    ASSERT_NE(plain, nullptr);
    fclose(plain);
    // The target is a live socket, so a lookup that followed links would list the same driver a
    // second time as "Alink".
    ASSERT_EQ(symlink((class_dir_ + "/a").c_str(), (class_dir_ + "/Alink").c_str()), 0);

    const std::string c = class_dir_ + "/";
    EXPECT_EQ(ListedPaths(), (std::vector<std::string>{"/inprocess/second-registered-first", "/inprocess/a", c + "A10",
                                                       c + "A9", c + "a", c + "b", c + "\xC3\xA9"}));
    EXPECT_EQ(ListedPaths(other), (std::vector<std::string>{"/inprocess/other-class"}));
}

TEST_F(SetupApi, RecordSizesRequiredSizeAndTheEndOfTheList) {
    const std::string path = "/inprocess/record-sizes";
    RegisterDevice(kTestClass, path, std::make_shared<NullDriver>());
    HDEVINFO set = SetupDiGetClassDevsA(&kTestClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);

    SP_DEVICE_INTERFACE_DATA data{};
    // Too small, nearly right and one byte too large. On a build where the record is itself 28
    // bytes long that value is correct and the call would succeed, so the loop skips it.
    for (DWORD wrong : {DWORD{0}, DWORD{28}, DWORD{sizeof data + 1}}) {
        if (wrong == sizeof data) continue;
        data.cbSize = wrong;
        // Cleared so that an error left over from an earlier call cannot satisfy the check below.
        SetLastError(0);
        EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &kTestClass, 0, &data)) << wrong;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER) << wrong;
    }
    data.cbSize = sizeof data;
    // One device is registered, so index 1 is already past the end. Index 0 is fetched after it
    // because the detail calls further down use the record it fills.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &kTestClass, 1, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &kTestClass, 0, &data));
    EXPECT_EQ(std::memcmp(&data.InterfaceClassGuid, &kTestClass, sizeof(GUID)), 0);

    // Counted from the offset of DevicePath and not from sizeof, which may include padding. The
    // path has 23 characters, so with DevicePath at offset 4 the need is 4 + 23 + 1 = 28 bytes,
    // the last one for the terminator.
    const DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
    DWORD required = 0;
    SetLastError(0);
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(required, needed);

    // Eight spare bytes with a known fill lie behind the record, so a write past the stated size
    // shows up in the check at the end.
    std::vector<char> block(needed + 8, '#');
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(block.data());
    // Each case has one thing wrong. The first has a correct cbSize but lacks the byte for the
    // terminator. The second is a near miss: 5, or 6 where the structure's real size is 5. The
    // third leaves cbSize at zero with a buffer that is large enough.
    struct Case {
        DWORD cb_size;
        DWORD buffer_size;
        DWORD error;
    } cases[] = {
        {sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A), needed - 1, ERROR_INSUFFICIENT_BUFFER},
        {5 + (sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 5 ? 1 : 0), needed, ERROR_INVALID_USER_BUFFER},
        {0, needed, ERROR_INVALID_USER_BUFFER},
    };
    for (const Case& c : cases) {
        detail->cbSize = c.cb_size;
        SetLastError(0);
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, c.buffer_size, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), c.error) << c.cb_size << "/" << c.buffer_size;
    }
    // A null buffer asks for the size only when its length is 0. With a non-zero length the
    // arguments contradict each other, and the error is a different one.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, needed, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);

    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    // Reset so that the value checked below must come from the successful call and not from the
    // size query above.
    required = 0;
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, needed, &required, nullptr));
    EXPECT_EQ(required, needed);
    EXPECT_EQ(std::string(block.data() + offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath)), path);
    EXPECT_EQ(block[needed], '#');  // nothing written behind the record

    // The refused CloseHandle must leave the set alive, which the successful destroy on the next
    // line shows. After that the handle is dead: a second destroy and an enumeration both report
    // an invalid handle, not the end of a list.
    EXPECT_FALSE(CloseHandle(set));  // not a kernel handle
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &kTestClass, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(SetupApi, EmptyOrMissingDirectoriesGiveAnEmptySet) {
    EXPECT_TRUE(ListedPaths().empty());
    // Covers the fixture's setting for the rest of the test. ListedPaths also expects a valid set
    // and ERROR_NO_MORE_ITEMS, so a missing directory has to look just like an empty one and not
    // like a failure.
    ScopedEnv missing{"GPCARD_DEVICE_DIR", dir_.path() + "/no-such-dir"};
    EXPECT_TRUE(ListedPaths().empty());
}

// Someone else could plant a driver in such a directory: nothing is listed
// from it, while in-process drivers still are.
TEST_F(SetupApi, UntrustedDirectoriesListNoSockets) {
    RegisterDevice(kTestClass, "/inprocess/still-listed", std::make_shared<NullDriver>());
    Listener driver(class_dir_ + "/card");
    // The starting point: one in-process driver and one socket. Without it, a socket that was
    // never listed at all would let every case below pass.
    ASSERT_EQ(ListedPaths().size(), 2u);

    const std::string& device_dir = dir_.path();
    // One write bit for someone else is enough to fail: 0720 adds only the group's and 0702 only
    // the others'. The rows with another owner keep 0700, so that ownership is their only
    // difference.
    struct Case {
        const char* what;
        std::string dir;
        mode_t mode;
        bool other_owner;
    } cases[] = {
        {"device dir 0777", device_dir, 0777, false},
        {"device dir group-writable", device_dir, 0720, false},
        {"class dir 0777", class_dir_, 0777, false},
        {"class dir others-writable", class_dir_, 0702, false},
        {"device dir of another user", device_dir, 0700, true},
        {"class dir of another user", class_dir_, 0700, true},
    };
    for (const Case& c : cases) {
        // Giving a directory to another user needs root, so these rows are logged and skipped
        // otherwise. Root can still read the directory after the change, so the socket's absence
        // is a refusal and not a lack of access.
        if (c.other_owner && geteuid() != 0) {
            GTEST_LOG_(INFO) << "skipped without root: " << c.what;
            continue;
        }
        ASSERT_EQ(chmod(c.dir.c_str(), c.mode), 0);
        if (c.other_owner) {
            ASSERT_EQ(chown(c.dir.c_str(), 65534, 65534), 0);
        }
        EXPECT_EQ(ListedPaths(), std::vector<std::string>{"/inprocess/still-listed"}) << c.what;
        // Mode and owner are put back and the full list is checked again, so each row starts from
        // a good layout and can fail only for its own reason.
        ASSERT_EQ(chmod(c.dir.c_str(), 0700), 0);
        if (c.other_owner) {
            ASSERT_EQ(chown(c.dir.c_str(), geteuid(), getegid()), 0);
        }
        EXPECT_EQ(ListedPaths().size(), 2u) << "restored after " << c.what;
    }
}

TEST_F(SetupApi, SymlinkedDirectoriesListNoSockets) {
    Listener driver(class_dir_ + "/card");
    TempDir other;
    // The class directory as a link to a good directory.
    const std::string real_class = other.path() + "/real";
    // The listener stays bound to its socket file while the directory around it moves, so the
    // driver remains live behind the link. Only the link can be the reason for the empty list.
    ASSERT_EQ(rename(class_dir_.c_str(), real_class.c_str()), 0);
    ASSERT_EQ(symlink(real_class.c_str(), class_dir_.c_str()), 0);
    EXPECT_TRUE(ListedPaths().empty());

    // The device directory as a link to a good one.
    const std::string linked_device_dir = other.path() + "/devices";
    ASSERT_EQ(symlink(dir_.path().c_str(), linked_device_dir.c_str()), 0);
    // The real class directory goes back first and is seen to list its socket; after that the
    // linked device directory is the only thing left to refuse.
    ASSERT_EQ(unlink(class_dir_.c_str()), 0);
    ASSERT_EQ(rename(real_class.c_str(), class_dir_.c_str()), 0);
    EXPECT_EQ(ListedPaths().size(), 1u);
    ScopedEnv linked{"GPCARD_DEVICE_DIR", linked_device_dir};
    EXPECT_TRUE(ListedPaths().empty());
}

// A device directory "devices" (0700) with the test class directory in it,
// the drivers on its sockets, and the GPCARD_DEVICE_DIR that names it.
struct Layout {
    Layout() {
        devices = root.path() + "/devices";
        EXPECT_EQ(mkdir(devices.c_str(), 0700), 0);
        EXPECT_EQ(mkdir(ClassDir().c_str(), 0700), 0);
        env = devices;
    }
    // Worked out on each call because some layouts move the device directory: once devices is
    // changed, sockets and expected paths follow it.
    std::string ClassDir() const { return devices + "/" + GuidString(kTestClass); }
    void Live(const std::string& name, int backlog = 4) {
        drivers.push_back(std::make_unique<Listener>(ClassDir() + "/" + name, backlog));
    }
    TempDir root;
    std::string devices;  // in normal form: as the listed paths begin
    // What GPCARD_DEVICE_DIR will be set to. It starts equal to devices, but a case may spell it
    // differently or leave it empty, while expected paths are still built from devices.
    std::string env;
    std::vector<std::unique_ptr<Listener>> drivers;
    std::vector<int> clients;
};

// Every layout lists exactly the sockets that a driver answers on, and every
// listed path opens; no spelling of a linked device directory gets around the
// refusal of links.
TEST(DeviceLookup, ListsWhatCanBeConnectedFromEachLayout) {
    const std::string long_name(gpcard::standin::kMaxSocketNameLength, 'n');
    // make alters a fresh Layout, and listed holds bare names in the order expected, which the
    // loop prefixes with ClassDir(). opens is false where an open would block.
    struct Case {
        const char* what;
        std::function<void(Layout&)> make;
        std::vector<std::string> listed;  // names in the class directory
        bool opens = true;
    } cases[] = {
        {"a stale socket that sorts first",
         [](Layout& l) {
             LeaveStaleSocket(l.ClassDir() + "/a-stale");
             l.Live("b-live");
         },
         {"b-live"}},
        {"only stale sockets", [](Layout& l) { LeaveStaleSocket(l.ClassDir() + "/card"); }, {}},
        {"a driver whose backlog is full is still there",
         [](Layout& l) {
             l.Live("busy", 0);
             // Nobody accepts, so the queue fills and a non-blocking connect then fails with
             // EAGAIN. The limit of 64 only keeps the loop finite. Each descriptor is stored
             // before its result is looked at, so the one that failed is closed by the test as
             // well.
             for (int i = 0; i < 64; ++i) {
                 const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                 sockaddr_un address{};
                 address.sun_family = AF_UNIX;
                 const std::string path = l.ClassDir() + "/busy";
                 std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
                 const int result = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
                 l.clients.push_back(fd);
                 if (result != 0) {
                     EXPECT_EQ(errno, EAGAIN);
                     return;
                 }
             }
             ADD_FAILURE() << "the backlog never filled";
         },
         {"busy"},
         false},  // an open would wait for the driver to accept
        {"a device directory too deep for a socket address",
         [](Layout& l) {
             std::string deep = l.root.path();
             for (int i = 0; i < 3; ++i) {
                 // Three levels of a slash and 40 letters add 123 characters, more than sun_path
                 // holds on Linux. The device directory is then moved there whole, and devices
                 // must be updated before ClassDir() or Live() is used again.
                 deep += "/" + std::string(40, char('p' + i));
                 ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
             }
             ASSERT_EQ(rename(l.devices.c_str(), (deep + "/devices").c_str()), 0);
             l.devices = l.env = deep + "/devices";
             ASSERT_GT((l.ClassDir() + "/card").size(), sizeof(sockaddr_un{}.sun_path));
             l.Live("card");
         },
         {"card"}},
        {"file names up to the longest that can be connected",
         [&long_name](Layout& l) {
             l.Live("card");
             l.Live(long_name);
             // One byte over the limit: the listener is live, but the name must be left out
             // because a listed path has to be one that opens.
             l.Live(long_name + "n");
         },
         {"card", long_name}},
        {"a trailing slash",
         [](Layout& l) {
             l.Live("card");
             l.env = l.devices + "/";
         },
         {"card"}},
        {"doubled slashes and dots",
         [](Layout& l) {
             l.Live("card");
             l.env = l.root.path() + "//./devices//.//";
         },
         {"card"}},
        {"a runtime directory with a trailing slash",
         [](Layout& l) {
             ASSERT_EQ(mkdir((l.root.path() + "/gpcard").c_str(), 0700), 0);
             ASSERT_EQ(rename(l.devices.c_str(), (l.root.path() + "/gpcard/devices").c_str()), 0);
             l.devices = l.root.path() + "/gpcard/devices";
             // An empty value sends the lookup to gpcard/devices under XDG_RUNTIME_DIR, whose
             // trailing slash must not show up as a doubled one in the listed path.
             l.env = "";
             setenv("XDG_RUNTIME_DIR", (l.root.path() + "/").c_str(), 1);
             l.Live("card");
         },
         {"card"}},
        {"a name that ends in ..",
         [](Layout& l) {
             l.Live("card");
             // The kernel would resolve this to the device directory itself, yet nothing is
             // listed: ".." is not folded away, as the cases for NormalDirectoryName also show.
             l.env = l.ClassDir() + "/..";
         },
         {}},
    };
    for (const Case& c : cases) {
        // Blanked before make runs, so that the user's own runtime directory plays no part and a
        // case can still set its own. GPCARD_DEVICE_DIR is set only after make, which may have
        // changed layout.env.
        ScopedEnv runtime{"XDG_RUNTIME_DIR", ""};
        Layout layout;
        c.make(layout);
        ScopedEnv env{"GPCARD_DEVICE_DIR", layout.env};
        std::vector<std::string> expected;
        for (const std::string& name : c.listed) expected.push_back(layout.ClassDir() + "/" + name);
        const std::vector<std::string> listed = ListedPaths();
        EXPECT_EQ(listed, expected) << c.what;
        for (const std::string& path : c.opens ? listed : std::vector<std::string>{}) {
            HANDLE device = CreateFileA(path.c_str(), 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
            EXPECT_NE(device, INVALID_HANDLE_VALUE) << c.what << ": " << path;
            if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
        }
        for (int fd : layout.clients) close(fd);
    }

    // The device directory as a link to a good one, in every spelling.
    Layout layout;
    layout.Live("card");
    TempDir other;
    const std::string link = other.path() + "/devices";
    ASSERT_EQ(symlink(layout.devices.c_str(), link.c_str()), 0);
    ScopedEnv runtime{"XDG_RUNTIME_DIR", ""};
    // A trailing slash or "/." makes the system follow a link that it would otherwise report as a
    // link, so a check on the raw spelling would see a good directory. The last two spellings put
    // the extra slashes and dots before the link's name.
    for (const std::string& spelling : {link, link + "/", link + "//", link + "/.", link + "/./", link + "/.//./",
                                        other.path() + "//devices", other.path() + "/./devices/"}) {
        ScopedEnv env{"GPCARD_DEVICE_DIR", spelling};
        EXPECT_TRUE(ListedPaths().empty()) << spelling;
    }
}

TEST(DeviceDirectory, NormalFormOfItsName) {
    using gpcard::standin::NormalDirectoryName;
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b", "/a/b"}, {"/a/b/", "/a/b"}, {"//a//b//", "/a/b"}, {"/a/./b/.", "/a/b"},
        {"a/b/", "a/b"},  {"./a", "a"},      {"a/../b", "a/../b"}, {"/", "/"},
        {"//", "/"},      {"/./", "/"},      {".", "."},           {"./", "."},
        {"", ""},
    };
    for (const auto& [name, normal] : cases) EXPECT_EQ(NormalDirectoryName(name), normal) << name;
}

TEST(DeviceDirectory, FallsBackToTheRuntimeDir) {
    TempDir runtime;
    ASSERT_EQ(mkdir((runtime.path() + "/gpcard").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((runtime.path() + "/gpcard/devices").c_str(), 0700), 0);
    const std::string class_dir = runtime.path() + "/gpcard/devices/" + GuidString(kTestClass);
    ASSERT_EQ(mkdir(class_dir.c_str(), 0700), 0);
    Listener driver(class_dir + "/card");

    const char* saved = getenv("GPCARD_DEVICE_DIR");
    // Copied because changing the environment can invalidate the pointer from getenv. From here on
    // saved only tells whether the variable was set.
    std::string saved_value = saved ? saved : "";
    unsetenv("GPCARD_DEVICE_DIR");
    {
        // The inner block ends both settings before the original value is restored below;
        // otherwise the end of the inner GPCARD_DEVICE_DIR setting would come after that and could
        // undo it.
        ScopedEnv xdg{"XDG_RUNTIME_DIR", runtime.path()};
        EXPECT_EQ(ListedPaths(), std::vector<std::string>{class_dir + "/card"});
        ScopedEnv empty{"GPCARD_DEVICE_DIR", ""};  // empty counts as unset
        EXPECT_EQ(ListedPaths().size(), 1u);
    }
    if (saved) setenv("GPCARD_DEVICE_DIR", saved_value.c_str(), 1);
}

}  // namespace
