#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_excel.h"

namespace qv::platform::sim {
namespace {

class SimDesktopTest : public ::testing::Test {
protected:
    SimDesktop d;
    std::uint32_t pid = d.add_process("notepad.exe");
};

TEST_F(SimDesktopTest, ZOrderTopmostBandAndForeground) {
    Handle a = d.add_window(pid, "A", "a", {0, 0, 100, 100});
    Handle b = d.add_window(pid, "B", "b", {50, 50, 150, 150});
    EXPECT_EQ(d.enum_windows(), (std::vector<Handle>{b, a}));  // newest on top

    EXPECT_TRUE(d.set_window_pos(a, kHwndTopmost, 0, 0, 0, 0, kSwpNoMove | kSwpNoSize | kSwpShowWindow));
    EXPECT_TRUE(d.window(a).topmost);
    Handle c = d.add_window(pid, "C", "c");
    EXPECT_EQ(d.enum_windows(), (std::vector<Handle>{a, c, b}));  // new windows stay below topmost ones
    d.set_window_pos(a, kHwndNoTopmost, 0, 0, 0, 0, kSwpNoMove | kSwpNoSize);
    EXPECT_FALSE(d.window(a).topmost);
    EXPECT_EQ(d.window(a).rect, (Rect{0, 0, 100, 100}));

    EXPECT_TRUE(d.set_foreground_window(b));
    EXPECT_EQ(d.get_foreground_window(), b);
    EXPECT_EQ(d.enum_windows().front(), b);
    d.foreground_policy = [](Handle) { return false; };
    EXPECT_FALSE(d.set_foreground_window(c));
    EXPECT_EQ(d.get_foreground_window(), b);
}

TEST_F(SimDesktopTest, MinimiseRestoreAndPlacement) {
    Handle a = d.add_window(pid, "A", "a");
    Handle b = d.add_window(pid, "B", "b");
    d.set_foreground(b);
    d.show_window(b, kSwMinimize);
    EXPECT_TRUE(d.is_iconic(b));
    EXPECT_EQ(d.get_window_placement(b).show_cmd, kSwShowMinimized);
    EXPECT_EQ(d.get_foreground_window(), a);  // activation moves on
    d.show_window(b, kSwRestore);
    EXPECT_FALSE(d.is_iconic(b));
    EXPECT_EQ(d.get_window_placement(b).show_cmd, kSwShowNormal);
    EXPECT_EQ(d.get_foreground_window(), a);  // showing does not take the foreground by default
    d.show_window_activates = true;
    d.show_window(b, kSwShow);
    EXPECT_EQ(d.get_foreground_window(), b);
    d.destroy_window(a);
    EXPECT_FALSE(d.is_window(a));
    EXPECT_THROW(d.get_window_rect(a), PlatformError);
    EXPECT_THROW(d.get_window_placement(a), PlatformError);
}

TEST_F(SimDesktopTest, WindowFromPointFindsTheDeepestVisibleChild) {
    Handle back = d.add_window(pid, "Back", "back", {0, 0, 1000, 1000});
    Handle top = d.add_window(pid, "Top", "top", {100, 100, 500, 500});
    Handle edit = d.add_child(top, "Edit", "", {200, 400, 500, 500});
    Handle hidden = d.add_child(top, "Hidden", "", {100, 100, 200, 200}, false);
    EXPECT_EQ(d.window_from_point({300, 450}), edit);
    EXPECT_EQ(d.window_from_point({150, 150}), top);
    EXPECT_EQ(d.window_from_point({800, 800}), back);
    EXPECT_EQ(d.window_from_point({2000, 5}), 0u);
    EXPECT_EQ(d.get_ancestor(edit, kGaRoot), top);
    EXPECT_FALSE(d.is_window_visible(hidden));
    d.window(top).visible = false;
    EXPECT_FALSE(d.is_window_visible(edit));  // a hidden ancestor hides it
}

TEST_F(SimDesktopTest, RemoteMemoryAndTextRangeAtTheOwnersWidth) {
    for (bool is_32bit : {true, false}) {
        SimDesktop s;
        auto owner = s.add_process("m.exe", is_32bit);
        Handle top = s.add_window(owner, "F", "f");
        Handle edit = s.add_child(top, "TJvRichEdit", "hello world");
        Handle proc = s.open_process(kProcessVmOperation | kProcessVmRead | kProcessVmWrite, false, owner);
        Address block = s.virtual_alloc_ex(proc, 0, 64, kMemCommit | kMemReserve, kPageReadWrite);
        ASSERT_NE(block, 0u);
        EXPECT_EQ(block > 0xFFFFFFFFull, !is_32bit);
        const std::size_t h = is_32bit ? 12 : 16;
        std::vector<std::uint8_t> header(h, 0);
        header[0] = 6;
        header[4] = 11;
        Address text = block + h;
        for (std::size_t i = 0; i < h - 8; ++i) header[8 + i] = static_cast<std::uint8_t>(text >> (8 * i));
        ASSERT_TRUE(s.write_process_memory(proc, block, header.data(), h, nullptr));
        EXPECT_EQ(s.send_message(edit, kEmGetTextRange, 0, static_cast<std::intptr_t>(block)), 5);
        std::vector<std::uint8_t> out(12, 0xFF);
        ASSERT_TRUE(s.read_process_memory(proc, text, out.data(), out.size(), nullptr));
        EXPECT_EQ(std::string(out.begin(), out.end()), std::string("w\0o\0r\0l\0d\0\0\0", 12));
        EXPECT_FALSE(s.read_process_memory(proc, block + 60, out.data(), 8, nullptr));  // past the block
        EXPECT_FALSE(s.virtual_free_ex(proc, block, 64, kMemRelease));                // release needs size 0
        EXPECT_TRUE(s.virtual_free_ex(proc, block, 0, kMemRelease));
        EXPECT_TRUE(s.close_handle(proc));
    }
}

// COM apartments belong to threads: the first CoInitializeEx joins one, the
// same kind again adds an initialisation, the other kind is refused. The
// simulated Excel shares them, so its single-threaded apartment cannot be
// entered on a thread in the multithreaded one.
TEST_F(SimDesktopTest, ApartmentsArePerThreadAndSharedWithExcel) {
    EXPECT_EQ(d.apartment(), std::nullopt);
    EXPECT_EQ(d.co_initialize_ex(kCoinitMultithreaded), kS_OK);
    EXPECT_EQ(d.co_initialize_ex(kCoinitMultithreaded), kS_FALSE);
    EXPECT_EQ(d.co_initialize_ex(kCoinitApartmentThreaded), kRPC_E_CHANGED_MODE);
    EXPECT_EQ(d.apartment(), kCoinitMultithreaded);

    VirtualClock clock;
    SimExcel excel(clock, &d.apartments());
    try {
        excel.initialize_apartment();
        ADD_FAILURE() << "entered a single-threaded apartment on a multithreaded thread";
    } catch (const ComError& e) {
        EXPECT_EQ(e.hresult(), kRPC_E_CHANGED_MODE);
    }
    std::thread([&] {
        EXPECT_EQ(d.apartment(), std::nullopt);
        excel.initialize_apartment();
        EXPECT_EQ(d.apartment(), kCoinitApartmentThreaded);
        EXPECT_EQ(d.co_initialize_ex(kCoinitMultithreaded), kRPC_E_CHANGED_MODE);
        excel.uninitialize_apartment();
        EXPECT_EQ(d.apartment(), std::nullopt);
    }).join();

    d.apartments().leave();
    EXPECT_EQ(d.apartment(), kCoinitMultithreaded);  // one initialisation still held
    d.apartments().leave();
    EXPECT_EQ(d.apartment(), std::nullopt);
}

TEST_F(SimDesktopTest, FaultsCountersHooksAndVirtualTime) {
    Handle a = d.add_window(pid, "A", "a");
    d.fail_on("GetWindowText", 2);
    EXPECT_NO_THROW(d.get_window_text(a));
    EXPECT_THROW(d.get_window_text(a), PlatformError);
    EXPECT_NO_THROW(d.get_window_text(a));
    EXPECT_EQ(d.calls("GetWindowText"), 3);
    d.fail_on("OpenProcess", 0);
    EXPECT_EQ(d.open_process(kProcessVmRead, false, pid), 0u);
    d.fail_on("CoInitializeEx", 1);
    EXPECT_EQ(d.co_initialize_ex(kCoinitApartmentThreaded), kE_FAIL);
    EXPECT_EQ(d.co_initialize_ex(kCoinitApartmentThreaded), kS_OK);

    // Each failing call runs the thrower registered for it.
    d.throw_on("GetClassName", 1, [] { throw std::runtime_error("first"); });
    d.throw_on("GetClassName", 2, [] { throw std::logic_error("second"); });
    EXPECT_THROW(d.get_class_name(a), std::runtime_error);
    EXPECT_THROW(d.get_class_name(a), std::logic_error);
    EXPECT_NO_THROW(d.get_class_name(a));

    int seen = 0;
    d.before("IsWindow", [&](int n) { seen = n; });
    d.is_window(a);
    d.is_window(a);
    EXPECT_EQ(seen, 2);

    VirtualClock clock;
    d.set_clock(&clock);
    d.at(clock.monotonic() + 0.5, [&] { d.set_foreground(a); });
    EXPECT_EQ(d.get_foreground_window(), 0u);
    clock.sleep(0.5);
    EXPECT_EQ(d.get_foreground_window(), a);
}

}  // namespace
}  // namespace qv::platform::sim
