#include <gtest/gtest.h>

#include <fstream>

#include "fixtures.h"
#include "source/reader_uia.h"
#include "source/uia_wrapper_cache.h"

namespace qv::source {
namespace {

using platform::Handle;
using platform::sim::SimUiaElement;
using testing::SimWorld;

std::vector<std::string> texts(const std::vector<SourceLine>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        EXPECT_EQ(l.text, l.watermark_key);
        out.push_back(l.text);
    }
    return out;
}

class UiaReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = testing::fresh_dir("uia_reader");
        w.env.set("LOCALAPPDATA", dir.string());
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // A visible top-level window with its UI Automation element.
    std::shared_ptr<SimUiaElement> window(const std::string& title, bool visible = true) {
        auto pid = w.desk.add_process("veldramoss.exe");
        Handle h = w.desk.add_window(pid, "TVeldraMain", title, {0, 0, 800, 600}, visible);
        return w.desk.add_uia_window(title, "", h);
    }

    std::string search_failure(const std::string& title) {
        UiaSourceReader r(title, w.platform);
        try {
            r.find_source_window();
        } catch (const SourceReaderError& e) {
            return e.what();
        }
        return "found";
    }

    SimWorld w;
    std::filesystem::path dir;
};

TEST_F(UiaReaderTest, TitleIsRequiredAndKeptAsGiven) {
    EXPECT_THROW(UiaSourceReader(" \u3000", w.platform), SourceReaderError);
    UiaSourceReader r(" VELDRAMOSS ", w.platform);
    EXPECT_EQ(r.source_window_title(), " VELDRAMOSS ");
    EXPECT_EQ(w.desk.calls("CoInitializeEx"), 0);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "Quorvale" / "uia_wrappers"));  // prepared once
}

TEST_F(UiaReaderTest, SearchIsLowerCasedContainmentWithoutTrimming) {
    auto chat = window("VELDRAMOSS - Chat");
    UiaSourceReader r("veldramoss", w.platform);
    EXPECT_EQ(r.find_source_window().element, chat);
    EXPECT_EQ(r.window(), chat);

    SimWorld other;
    other.env.set("LOCALAPPDATA", dir.string());
    other.desk.add_uia_window("VELDRAMOSS Chat");
    UiaSourceReader blank(" VELDRAMOSS", other.platform);
    try {
        blank.find_source_window();
        FAIL();
    } catch (const SourceReaderError& e) {
        EXPECT_STREQ(e.what(), "Window containing title ' VELDRAMOSS' not found");
    }
    auto mine = other.desk.add_uia_window("My VELDRAMOSS Chat");
    EXPECT_EQ(blank.find_source_window().element, mine);
}

TEST_F(UiaReaderTest, AmbiguityListsDistinctSortedTitles) {
    window("VELDRAMOSS B");
    window("VELDRAMOSS A");
    EXPECT_EQ(search_failure("VELDRAMOSS"), "Ambiguous source windows matching 'VELDRAMOSS': ['VELDRAMOSS A', 'VELDRAMOSS B']");
    SimWorld same;
    same.env.set("LOCALAPPDATA", dir.string());
    same.desk.add_uia_window("Desk's chat");
    same.desk.add_uia_window("Desk's chat");
    UiaSourceReader r("Desk's", same.platform);
    try {
        r.find_source_window();
        FAIL();
    } catch (const SourceReaderError& e) {
        EXPECT_STREQ(e.what(), "Ambiguous source windows matching \"Desk's\": [\"Desk's chat\"]");
    }
    EXPECT_EQ(same.desk.uia_clients_created(), 1);  // no cache reset
}

TEST_F(UiaReaderTest, HiddenWindowsCountAndUnreadableOnesArePassedOver) {
    auto hidden = window("VELDRAMOSS", false);
    UiaSourceReader r("VELDRAMOSS", w.platform);
    EXPECT_EQ(r.find_source_window().element, hidden);
    window("VELDRAMOSS 2");
    EXPECT_EQ(search_failure("VELDRAMOSS"), "Ambiguous source windows matching 'VELDRAMOSS': ['VELDRAMOSS', 'VELDRAMOSS 2']");

    SimWorld s;
    s.env.set("LOCALAPPDATA", dir.string());
    s.desk.add_uia_window("VELDRAMOSS broken")->gone = true;
    auto ok = s.desk.add_uia_window("VELDRAMOSS ok");
    UiaSourceReader q("veldramoss", s.platform);
    EXPECT_EQ(q.find_source_window().element, ok);
}

// UI Automation runs in the multithreaded apartment whatever the caller's
// thread is in, and the caller's thread is left as it was: the Excel bridge
// may hold it in the single-threaded apartment, or enter that one later.
TEST_F(UiaReaderTest, UiAutomationRunsInTheMultithreadedApartmentAndLeavesTheCallersAlone) {
    using Apartment = std::optional<std::uint32_t>;
    for (const Apartment caller :
         {Apartment(), Apartment(platform::kCoinitApartmentThreaded), Apartment(platform::kCoinitMultithreaded)}) {
        SimWorld s;
        s.env.set("LOCALAPPDATA", dir.string());
        auto win = s.desk.add_uia_window("VELDRAMOSS");
        s.desk.add_uia_child(win, "a (1:00:00)", true);
        std::vector<Apartment> seen;
        for (const char* call : {"UIA.RootChildren", "UIA.FindAll(ListItem)", "UIA.CurrentName"})
            s.desk.before(call, [&](int) { seen.push_back(s.desk.apartment()); });
        if (caller) {
            ASSERT_EQ(s.desk.co_initialize_ex(*caller), platform::kS_OK);
        }
        {
            UiaSourceReader r("VELDRAMOSS", s.platform);
            EXPECT_EQ(texts(r.get_visible_message_lines()), std::vector<std::string>{"a (1:00:00)"});
            EXPECT_EQ(r.find_source_window().element, win);
        }
        const std::string label = caller ? std::to_string(*caller) : "none";
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen, std::vector<Apartment>(seen.size(), platform::kCoinitMultithreaded)) << label;
        EXPECT_EQ(s.desk.apartment(), caller) << label;
        EXPECT_EQ(s.desk.co_initialize_ex(platform::kCoinitApartmentThreaded),
                  caller == platform::kCoinitMultithreaded ? platform::kRPC_E_CHANGED_MODE
                  : caller                                  ? platform::kS_FALSE
                                                            : platform::kS_OK)
            << label;
    }

    // Whatever the reader's thread raises reaches the caller as it was, and
    // the reader goes on working.
    auto win = window("VELDRAMOSS");
    w.desk.throw_on("UIA.RootChildren", 1, [] { throw 42; });
    UiaSourceReader r("VELDRAMOSS", w.platform);
    EXPECT_THROW(r.find_source_window(), int);
    EXPECT_EQ(r.find_source_window().element, win);
}

TEST_F(UiaReaderTest, ComInitialisation) {
    // The reader's thread enters once, and when the reader goes it leaves
    // what it entered, after letting go of the window it held; an apartment
    // it could not enter (another kind already there) it does not leave.
    auto win = window("VELDRAMOSS");
    const long others = win.use_count();
    long held_at_leave = -1;
    w.desk.before("CoUninitialize", [&](int) { held_at_leave = win.use_count(); });
    const struct {
        platform::HResult hr;
        int leaves;
    } cases[] = {{platform::kS_OK, 1}, {platform::kS_FALSE, 1}, {platform::kRPC_E_CHANGED_MODE, 0}};
    for (const auto& c : cases) {
        w.desk.co_initialize_results = {c.hr};
        const int enters = w.desk.calls("CoInitializeEx"), leaves = w.desk.calls("CoUninitialize");
        held_at_leave = -1;
        {
            UiaSourceReader r("VELDRAMOSS", w.platform);
            EXPECT_NO_THROW(r.find_source_window());
            EXPECT_NO_THROW(r.find_source_window());
        }
        EXPECT_EQ(w.desk.calls("CoInitializeEx") - enters, 1) << c.hr;
        EXPECT_EQ(w.desk.calls("CoUninitialize") - leaves, c.leaves) << c.hr;
        if (c.leaves > 0) {
            EXPECT_EQ(held_at_leave, others) << c.hr;
        }
    }

    // Through the apartments themselves: no thread stays in one.
    {
        UiaSourceReader r("VELDRAMOSS", w.platform);
        EXPECT_NO_THROW(r.find_source_window());
        EXPECT_EQ(w.desk.apartments().threads_inside(), 1u);
    }
    EXPECT_EQ(w.desk.apartments().threads_inside(), 0u);

    w.desk.co_initialize_results = {platform::kE_FAIL};
    EXPECT_EQ(search_failure("VELDRAMOSS"), "COM initialize failed for UIA source: HRESULT 0x80004005: Unspecified error");
}

TEST_F(UiaReaderTest, EnumerationFailures) {
    window("VELDRAMOSS");
    w.desk.fail_on("UIA.CreateClient", 1);
    EXPECT_EQ(search_failure("VELDRAMOSS"),
              "Failed to enumerate UIA desktop windows: CoCreateInstance(CUIAutomation) failed");
    w.desk.fail_on("UIA.RootChildren", 1);  // FindAll itself failing: no windows
    EXPECT_EQ(search_failure("VELDRAMOSS"), "Window containing title 'VELDRAMOSS' not found");
    w.desk.throw_on("UIA.RootChildren", 2, [] { throw std::runtime_error("boom"); });
    EXPECT_EQ(search_failure("VELDRAMOSS"), "Failed to enumerate UIA desktop windows: boom");
}

TEST_F(UiaReaderTest, TypeLibMismatchResetsTheCacheOnceDecidedByErrorType) {
    auto win = window("VELDRAMOSS");
    std::filesystem::path wrappers = dir / "Quorvale" / "uia_wrappers";
    UiaSourceReader r("VELDRAMOSS", w.platform);
    std::filesystem::create_directories(wrappers / "gen");
    {
        std::ofstream(wrappers / "gen" / "stale.bin") << "x";
    }
    w.desk.throw_on("UIA.CreateClient", 1,
                    [] { throw platform::TypeLibMismatchError("interface mismatch", platform::kE_NOINTERFACE); });
    EXPECT_EQ(r.find_source_window().element, win);
    EXPECT_FALSE(std::filesystem::exists(wrappers / "gen"));
    EXPECT_TRUE(std::filesystem::is_directory(wrappers));
    EXPECT_EQ(w.desk.calls("UIA.ResetClient"), 1);

    // A window title carrying the old marker words triggers nothing.
    SimWorld s;
    s.env.set("LOCALAPPDATA", dir.string());
    s.desk.add_uia_window("VELDRAMOSS");
    s.desk.throw_on("UIA.RootChildren", 1, [] { throw std::runtime_error("Typelib different than module"); });
    UiaSourceReader q("VELDRAMOSS", s.platform);
    try {
        q.find_source_window();
        FAIL();
    } catch (const SourceReaderError& e) {
        EXPECT_STREQ(e.what(), "Failed to enumerate UIA desktop windows: Typelib different than module");
    }
    EXPECT_EQ(s.desk.calls("UIA.ResetClient"), 0);

    // A mismatch on both attempts: the second failure is reported.
    SimWorld t;
    t.env.set("LOCALAPPDATA", dir.string());
    t.desk.throw_on("UIA.CreateClient", 0,
                    [] { throw platform::TypeLibMismatchError("interface mismatch", platform::kE_NOINTERFACE); });
    UiaSourceReader u("VELDRAMOSS", t.platform);
    try {
        u.find_source_window();
        FAIL();
    } catch (const SourceReaderError& e) {
        EXPECT_STREQ(e.what(), "Failed to enumerate UIA desktop windows: interface mismatch");
    }
    EXPECT_EQ(t.desk.calls("UIA.CreateClient"), 2);
    EXPECT_TRUE(detail::is_typelib_mismatch(
        std::make_exception_ptr(platform::TypeLibMismatchError("m", platform::kE_NOINTERFACE))));
}

TEST_F(UiaReaderTest, ErrorsOfAnotherKindAreRetriedOnMismatchThenWrapped) {
    window("VELDRAMOSS");
    // The first search meets a mismatch outside the reader's own errors, the
    // second an error of another kind.
    int calls = 0;
    w.desk.throw_on("CoInitializeEx", 0, [&calls] {
        if (++calls == 1) throw platform::TypeLibMismatchError("interface mismatch", platform::kE_NOINTERFACE);
        throw std::runtime_error("boom");
    });
    UiaSourceReader r("VELDRAMOSS", w.platform);
    try {
        r.find_source_window();
        FAIL();
    } catch (const SourceReaderError& e) {
        EXPECT_STREQ(e.what(), "Source window resolve failed: boom");
        EXPECT_TRUE(e.cause());
    }
    EXPECT_EQ(w.desk.calls("UIA.ResetClient"), 1);
    EXPECT_EQ(r.window(), nullptr);
}

TEST(MessageTimeTest, TimeStampRule) {
    struct Case {
        const char* line;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"Dealer (9:05:01) : 26-5 450 +", true}, {"(9:5:01)", false},     {"[09:05:01]", false},
        {"x (99:99:99) y", true},                {"(07:30:00)", true},    {"(123:45:67)", false},
        {"(١٢:٣٤:٥٦)", true},                    {"((1:02:03)", true},    {"(1:02:03", false},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::has_message_time(c.line), c.expected) << c.line;
}

TEST_F(UiaReaderTest, ListItemsBecomeTimeStampedLines) {
    auto win = window("VELDRAMOSS");
    auto group = w.desk.add_uia_child(win, "group", false);
    w.desk.add_uia_child(group, "Dealer (9:05:01) : 26-5 450 +", true);
    w.desk.add_uia_child(win, "  Dealer (10:00:00) : hi  \r\n\nno time here\n(1:02:03)", true);
    auto rich = w.desk.add_uia_child(win, "name (1:00:00)", true, "RichText");
    rich->text_pattern = u"pattern (2:00:00)";
    auto fallback = w.desk.add_uia_child(win, "fallback (3:00:00)", true, "RichText");
    fallback->text_fails = true;
    w.desk.add_uia_child(win, "Dealer (9:05:01) : 26-5 450 +", true);
    auto lone = w.desk.add_uia_child(win, "", true);
    lone->name = u"lone \xDC00(4:00:00)";  // an unpaired surrogate is dropped

    UiaSourceReader r("VELDRAMOSS", w.platform);
    EXPECT_EQ(texts(r.get_visible_message_lines()),
              (std::vector<std::string>{"Dealer (9:05:01) : 26-5 450 +", "Dealer (10:00:00) : hi", "(1:02:03)",
                                        "pattern (2:00:00)", "fallback (3:00:00)",
                                        "Dealer (9:05:01) : 26-5 450 +", "lone (4:00:00)"}));
    EXPECT_EQ(r.get_new_message_lines(true).size(), 7u);  // fingerprinted, the repeated line at each place
}

TEST_F(UiaReaderTest, ListItemFailures) {
    auto win = window("VELDRAMOSS");
    UiaSourceReader r("VELDRAMOSS", w.platform);
    try {
        r.get_visible_message_lines();
        FAIL();
    } catch (const SourceReaderError& e) {
        EXPECT_STREQ(e.what(), "No UIA ListItem controls");
    }
    EXPECT_EQ(w.clock.sleeps(), 0);

    w.desk.add_uia_child(win, "a (1:00:00)", true);
    w.desk.fail_on("UIA.FindAll(ListItem)", 2);  // the FindAll call itself: nothing found, no retry
    EXPECT_THROW(r.get_visible_message_lines(), SourceReaderError);
    EXPECT_EQ(w.clock.sleeps(), 0);

    auto fails = [] { throw platform::ComError("GetElement failed", platform::kE_FAIL); };
    w.desk.throw_on("UIA.FindAll(ListItem)", 3, fails);
    w.desk.throw_on("UIA.FindAll(ListItem)", 4, fails);
    EXPECT_EQ(texts(r.get_visible_message_lines()), (std::vector<std::string>{"a (1:00:00)"}));
    EXPECT_EQ(w.clock.sleeps(), 2);
    EXPECT_DOUBLE_EQ(w.clock.slept(), 0.1);

    for (int n : {6, 7, 8}) w.desk.throw_on("UIA.FindAll(ListItem)", n, fails);
    try {
        r.get_visible_message_lines();
        FAIL();
    } catch (const SourceReaderError& e) {
        EXPECT_STREQ(e.what(), "Failed to enumerate ListItem controls: GetElement failed");
    }

    // An item that vanishes between the search and the read has no readable
    // name: it reads as empty text and the poll goes on with the others.
    w.desk.add_uia_child(win, "b (1:00:00)", true)->gone = true;
    w.desk.add_uia_child(win, "c (1:00:01)", true);
    EXPECT_EQ(texts(r.get_visible_message_lines()), (std::vector<std::string>{"a (1:00:00)", "c (1:00:01)"}));
}

TEST_F(UiaReaderTest, HeldWindowIsSearchedAgainOnlyWhenInvalid) {
    auto win = window("VELDRAMOSS");
    w.desk.add_uia_child(win, "a (1:00:00)", true);
    UiaSourceReader r("VELDRAMOSS", w.platform);
    r.get_visible_message_lines();  // finds the window by itself
    EXPECT_EQ(w.desk.calls("UIA.RootChildren"), 1);
    w.desk.set_text_utf8(win->native_handle, "Renamed");
    auto second = window("VELDRAMOSS 2");  // unnoticed while the first stays valid
    r.get_visible_message_lines();
    EXPECT_EQ(w.desk.calls("UIA.RootChildren"), 1);

    w.desk.destroy_window(win->native_handle);
    try {
        r.get_visible_message_lines();
        FAIL();
    } catch (const SourceReaderError& e) {
        EXPECT_STREQ(e.what(), "Ambiguous source windows matching 'VELDRAMOSS': ['VELDRAMOSS', 'VELDRAMOSS 2']");
    }
    EXPECT_EQ(r.window(), win);  // a failed search keeps the stale element

    // A window passed in is read even when hidden and does not replace the held one.
    w.desk.window(second->native_handle).visible = false;
    w.desk.add_uia_child(second, "b (2:00:00)", true);
    EXPECT_EQ(texts(r.get_visible_message_lines(second)), (std::vector<std::string>{"b (2:00:00)"}));
    EXPECT_EQ(r.window(), win);
}

}  // namespace
}  // namespace qv::source
