// The watcher run on the simulated desktop: start-up, the poll loop, the
// stop flag at its checks, both decisions, the send budget, the error
// handlers and the records each outcome leaves.
#include <cmath>
#include <functional>
#include <iostream>
#include <limits>
#include <optional>
#include <set>

#include "base/repr.h"
#ifdef __linux__
#include "support/undeletable.h"
#endif

#include "watcher_fixture.h"

namespace qv::app::testing {
namespace {

class RunTest : public WatcherTest {
protected:
    // The watcher's own log lines (the tags of the run, not those of the
    // reader, bridge or sender).
    std::vector<std::string> run_log() const {
        return log_with({"WATCHING", "LINE", "QUOTE_FOUND", "TRIGGERED", "NO_TRIGGER", "QUOTE_SLOW", "SENT",
                         "EXIT", "STOPPED", "ERROR"});
    }
    std::vector<Json> status_records() const {
        std::vector<Json> out;
        for (const auto& r : audit()) {
            if (r["event"] == "STATUS") out.push_back(r);
        }
        return out;
    }
};

// ---- the "level" decision ---------------------------------------------------------

struct LevelCase {
    const char* name;
    bool range;
    const char* lo;
    const char* hi;
    const char* op;
    const char* looking_for;
    const char* line;
    const char* reply;  // the message sent, or "" when skipped
    const char* skip;   // the skip message, or ""
};

class LevelDecision : public RunTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LevelDecision, SendsOrSkipsWithTheSpecifiedMessage) {
    const LevelCase& c = GetParam();
    add_world();
    TraderProfile p = profile();
    p.level_range = c.range;
    p.level_lo = c.lo;
    p.level_hi = c.hi;
    p.level_op = c.op;
    p.looking_for = c.looking_for;
    save(p);
    chat_at(0.5, c.line);
    stop_at(2.5);

    EXPECT_EQ(run(), 0);

    const auto records = status_records();
    ASSERT_EQ(records.size(), 1u);
    const Json& detail = records[0]["detail"];
    if (*c.reply) {
        EXPECT_EQ(sent(), std::vector<std::string>{c.reply});
        EXPECT_EQ(status()["state"], "SENT");
        EXPECT_EQ(detail["state"], "SENT");
        EXPECT_EQ(detail["sent_message"], c.reply);
        EXPECT_EQ(detail["raw_line"], c.line);
        EXPECT_TRUE(detail["last_output"].is_null());  // no P&L in the level decision
        EXPECT_EQ(detail["excel_ms"], 0.0);
        EXPECT_EQ(detail["decision"], "level");
        EXPECT_EQ(detail["level_lo"], c.lo);
        EXPECT_EQ(detail["level_hi"], c.hi);
        EXPECT_EQ(detail["level_range"], c.range);
        EXPECT_EQ(detail["level_op"], c.op);
    } else {
        EXPECT_TRUE(sent().empty());
        EXPECT_EQ(untimed(records[0]["event_detail"]), c.skip);
        EXPECT_EQ(detail["state"], "WATCHING");
        EXPECT_EQ(untimed(detail["last_action"]), c.skip);
        EXPECT_EQ(detail["last_quote"], std::string("26-5 ") + (c.line + 5));
        EXPECT_FALSE(detail.contains("total_ms"));
        EXPECT_FALSE(detail.contains("decision"));
        EXPECT_EQ(log_with({"NO_TRIGGER"}), std::vector<std::string>{std::string("INFO NO_TRIGGER | ") + c.skip});
        // The skip left WATCHING; the stop flag then ended the run.
        EXPECT_EQ(status()["last_quote"], detail["last_quote"]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LevelDecision,
    ::testing::Values(
        LevelCase{"InBand", true, "10", "15", "", "BID", "26-5 12+", "26-5 12- ㅎㅈ", ""},
        LevelCase{"WrappingBand", true, "95", "05", "", "BID", "26-5 98+", "26-5 98- ㅎㅈ", ""},
        LevelCase{"AboveHigh", true, "00", "05", "", "BID", "26-5 10+", "", "Quote skipped: level 10 above high 05"},
        LevelCase{"BelowLow", true, "10", "15", "", "BID", "26-5 05+", "", "Quote skipped: level 05 below low 10"},
        LevelCase{"SingleEmptyOpOffer", false, "50", "50", "", "OFFER", "26-5 40-", "",
                  "Quote skipped: level 40 below 50"},
        LevelCase{"SingleAtMost", false, "10", "10", "<=", "BID", "26-5 12+", "", "Quote skipped: level 12 above 10"},
        LevelCase{"SingleAtMostMet", false, "15", "15", "<=", "BID", "26-5 12+", "26-5 12- ㅎㅈ", ""}),
    CaseName());

TEST_F(RunTest, AOneShotSendLogsTheSpecifiedLinesAndRecordsItsTimes) {
    add_world();
    save(profile());
    chat_at(0.5, "26-5 12+");

    EXPECT_EQ(run(), 0);

    EXPECT_EQ(run_log(), (std::vector<std::string>{
                             "INFO WATCHING | mode=2 looking_for=26-5 / BID threshold=0.0 profile_v=7",
                             "INFO LINE | mode=2 | looking_for=26-5 / BID | threshold=0 | raw_line=26-5 12+",
                             "INFO QUOTE_FOUND | 26-5 | raw_token=12+ | 3.120 | BUY | raw_line=26-5 12+",
                             "INFO TRIGGERED",
                             "INFO SENT",
                             "INFO EXIT",
                         }));
    const Json st = status();
    EXPECT_EQ(st["state"], "SENT");
    EXPECT_EQ(untimed(st["last_action"]), "Message Sent: 26-5 12- ㅎㅈ");
    EXPECT_EQ(st["last_quote"], "26-5 12+");
    EXPECT_EQ(st["profile_version"], 7);
    EXPECT_EQ(st["instrument"], "26-5");
    EXPECT_EQ(st["engine_version"], "0.7.0");
    EXPECT_TRUE(st["last_error"].is_null());
    EXPECT_FALSE(fs::exists(pid_file()));

    const auto records = status_records();
    ASSERT_EQ(records.size(), 1u);
    const Json& r = records[0];
    std::vector<std::string> keys;
    for (const auto& item : r.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"event_id", "timestamp", "event", "event_detail", "detail", "name",
                                              "device_id", "engine_version"}));
    EXPECT_EQ(r["name"], "desk-a");
    EXPECT_FALSE(r["device_id"].get<std::string>().empty());
    EXPECT_EQ(untimed(r["event_detail"]), "Message Sent: 26-5 12- ㅎㅈ");
    // The 1-second pause is taken out of both times; the send itself takes
    // only the sender's short pauses here.
    const double total = r["detail"]["total_ms"].get<double>();
    const double send = r["detail"]["send_ms"].get<double>();
    EXPECT_GE(send, 0.0);
    EXPECT_GE(total, send);
    EXPECT_LT(total, 1000.0);
    EXPECT_EQ(r["detail"]["mode"], 2);
}

struct PrefixCase {
    const char* name;
    Json prefix;
    const char* yield;
};

class YieldPrefix : public RunTest, public ::testing::WithParamInterface<PrefixCase> {};

// An empty, null or zero prefix counts as 3 in the "level" decision.
TEST_P(YieldPrefix, GivesTheQuotedYield) {
    add_world();
    TraderProfile p = profile();
    p.yield_prefix = GetParam().prefix;
    save(p);
    chat_at(0.5, "26-5 12+");

    EXPECT_EQ(run(), 0);
    EXPECT_EQ(log_with({"QUOTE_FOUND"}),
              std::vector<std::string>{std::string("INFO QUOTE_FOUND | 26-5 | raw_token=12+ | ") + GetParam().yield +
                                       " | BUY | raw_line=26-5 12+"});
}

INSTANTIATE_TEST_SUITE_P(Cases, YieldPrefix,
                         ::testing::Values(PrefixCase{"Empty", "", "3.120"}, PrefixCase{"Null", nullptr, "3.120"},
                                           PrefixCase{"Zero", 0, "3.120"}, PrefixCase{"Text", " 2.5 ", "2.620"},
                                           PrefixCase{"Number", 4.0, "4.120"}),
                         CaseName());

// ---- the "excel" decision ---------------------------------------------------------

struct ExcelCase {
    const char* name;
    double threshold;
    const char* op;
    const char* reply;  // or "" when skipped
    const char* skip;
};

class ExcelDecision : public RunTest, public ::testing::WithParamInterface<ExcelCase> {};

TEST_P(ExcelDecision, JudgesTheRecalculatedPnl) {
    const ExcelCase& c = GetParam();
    add_world();
    add_excel(120.0).recalc_seconds = 0.25;
    TraderProfile p = excel_profile();
    p.threshold = c.threshold;
    p.threshold_op = c.op;
    p.message_template = "{instrument} {confirm_token} {pnl}";
    save(p);
    chat_at(0.5, "26-5 12+");
    stop_at(2.5);

    EXPECT_EQ(run(), 0);

    const auto records = status_records();
    ASSERT_EQ(records.size(), 1u);
    const Json& detail = records[0]["detail"];
    EXPECT_EQ(detail["last_output"], 120.0);
    EXPECT_EQ(status()["last_pnl"], 120.0);
    if (*c.reply) {
        EXPECT_EQ(sent(), std::vector<std::string>{c.reply});
        EXPECT_EQ(detail["decision"], "excel");
        EXPECT_FALSE(detail.contains("level_lo"));
        // The recalculation's quarter second, seen at the bridge's next look (every 50 ms).
        EXPECT_GE(detail["excel_ms"].get<double>(), 250.0 - 1e-6);
        EXPECT_LE(detail["excel_ms"].get<double>(), 300.0 + 1e-6);
    } else {
        EXPECT_TRUE(sent().empty());
        EXPECT_EQ(untimed(records[0]["event_detail"]), c.skip);
        EXPECT_EQ(detail["state"], "WATCHING");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExcelDecision,
    ::testing::Values(ExcelCase{"AtLeastMet", 100.0, ">=", "26-5 12- 120.0", ""},
                      ExcelCase{"EmptyOpMeansAtMost", 200.0, "", "26-5 12- 120.0", ""},
                      ExcelCase{"AtLeastMillions", 1500000.0, ">=", "", "Quote skipped: >=1.5e+06 is not satisfied"},
                      ExcelCase{"AtMostNegative", -250.0, "<=", "", "Quote skipped: <=-250 is not satisfied"}),
    CaseName());

TEST_F(RunTest, ARecalculationPastTheBudgetStopsTheRunWithoutSending) {
    add_world();
    add_excel().recalc_seconds = 5.0;
    save(excel_profile());
    chat_at(0.5, "26-5 12+");

    EXPECT_EQ(run(), 0);

    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(status_records().empty());
    const Json st = status();
    EXPECT_EQ(st["state"], "STOPPED");
    EXPECT_EQ(untimed(st["last_action"]), "Stopped: exceeded 3s before send");
    EXPECT_EQ(st["last_quote"], "26-5 12+");
    EXPECT_TRUE(st["last_pnl"].is_null());
    EXPECT_EQ(log_with({"QUOTE_SLOW"}), std::vector<std::string>{"INFO QUOTE_SLOW | budget=3.0"});
    EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(RunTest, ADecisionThatEndsAfterTheBudgetSendsNothing) {
    add_world();
    add_excel();
    save(excel_profile());
    chat_at(0.5, "26-5 12+");
    // Excel is busy once while the bridge waits for the recalculation; the
    // pause after it eats the budget, and the P&L still arrives.
    excel_.fail("Application.CalculationState", sim::excel_errors::call_rejected(), 1);
    bool spent = false;
    clock_.on_sleep([&] {
        if (!spent && excel_.count("Application.CalculationState") == 1) {
            spent = true;
            clock_.advance(2.95);
        }
    });

    EXPECT_EQ(run(), 0);

    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(status_records().empty());
    const Json st = status();
    EXPECT_EQ(st["state"], "STOPPED");
    EXPECT_EQ(untimed(st["last_action"]), "Stopped: exceeded 3s before send");
    EXPECT_EQ(st["last_pnl"], 120.0);
    EXPECT_EQ(log_with({"TRIGGERED", "QUOTE_SLOW"}),
              (std::vector<std::string>{"INFO TRIGGERED", "INFO QUOTE_SLOW | budget=3.0"}));
}

struct BudgetCase {
    const char* name;
    double elapsed;  // from finding the quote to the check before sending
    bool sent;
};

class SendBudget : public RunTest, public ::testing::WithParamInterface<BudgetCase> {};

// Exactly 3.0 s already counts as too slow. Excel is busy once while the
// bridge waits; the pause after that brings the time since the quote was
// found to exactly the case's value, and the P&L then arrives at once.
TEST_P(SendBudget, ExactlyThreeSecondsIsTooSlow) {
    add_world();
    add_excel();
    save(excel_profile());
    chat_at(0.5, "26-5 12+");
    excel_.fail("Application.CalculationState", sim::excel_errors::call_rejected(), 1);
    // The poll that finds the quote starts right after the last pause before
    // Excel is asked, with no pause in between: that moment is when the quote
    // was found.
    double found = 0.0;
    bool spent = false;
    clock_.on_sleep([&] {
        if (excel_.count("Application.CalculationState") == 0) {
            found = clock_.monotonic();
        } else if (!spent) {
            spent = true;
            clock_.advance((found + GetParam().elapsed) - clock_.monotonic());
        }
    });

    EXPECT_EQ(run(), 0);

    ASSERT_TRUE(spent);
    if (GetParam().sent) {
        EXPECT_EQ(sent(), std::vector<std::string>{"26-5 12- ㅎㅈ"});
        EXPECT_EQ(status()["state"], "SENT");
    } else {
        EXPECT_TRUE(sent().empty());
        const Json st = status();
        EXPECT_EQ(st["state"], "STOPPED");
        EXPECT_EQ(untimed(st["last_action"]), "Stopped: exceeded 3s before send");
        EXPECT_EQ(st["last_pnl"], 120.0) << "stopped at the check before sending, after the P&L";
        EXPECT_EQ(log_with({"TRIGGERED", "QUOTE_SLOW"}),
                  (std::vector<std::string>{"INFO TRIGGERED", "INFO QUOTE_SLOW | budget=3.0"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SendBudget,
                         ::testing::Values(BudgetCase{"ExactlyThree", 3.0, false},
                                           BudgetCase{"JustUnder", 2.999, true}),
                         CaseName());

TEST_F(RunTest, APnlOutsideTheSanityBandEndsTheRunWithAnError) {
    add_world();
    add_excel(200000000.0);
    save(excel_profile());
    chat_at(0.5, "26-5 12+");

    EXPECT_EQ(run(), 1);

    const std::string message = "Output 200000000.0 outside sanity band floor 100000000.0 baseline 0.0";
    EXPECT_EQ(log_with({"ERROR"}), std::vector<std::string>{"ERROR ERROR | " + message});
    EXPECT_TRUE(sent().empty());
    const Json st = status();
    EXPECT_EQ(st["state"], "ERROR");
    EXPECT_EQ(untimed(st["last_action"]), message);
    EXPECT_EQ(st["last_pnl"], 200000000.0);
    const auto records = status_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["detail"]["state"], "ERROR");
    EXPECT_EQ(records[0]["detail"]["last_output"], 200000000.0);
}

// A sheet can answer NaN or infinity; the records hold null instead, so the
// files stay valid JSON for every reader.
TEST_F(RunTest, ANonFinitePnlOrThresholdNeverReachesAStatusOrAuditFile) {
    add_world();
    add_excel(std::numeric_limits<double>::quiet_NaN());
    TraderProfile p = excel_profile();
    p.threshold = "inf";
    save(p);
    chat_at(0.5, "26-5 12+");

    EXPECT_EQ(run(), 1);

    EXPECT_EQ(log_with({"ERROR"}),
              std::vector<std::string>{"ERROR ERROR | Output nan outside sanity band floor 100000000.0 baseline 0.0"});
    const std::string status_file = status_text();
    const std::string audit_file = read_text(data() / "audit.jsonl");
    for (const char* word : {"NaN", "Infinity"}) {
        EXPECT_EQ(status_file.find(word), std::string::npos) << status_file;
        EXPECT_EQ(audit_file.find(word), std::string::npos) << audit_file;
    }
    EXPECT_TRUE(status()["last_pnl"].is_null());
    EXPECT_TRUE(status()["threshold"].is_null());
    const auto records = status_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0]["detail"]["last_output"].is_null());
    EXPECT_TRUE(records[0]["detail"]["threshold"].is_null());
}

// ---- the stop flag --------------------------------------------------------------

TEST_F(RunTest, AStopFlagAtThePollsFirstCheckStopsAndIsRemoved) {
    add_world();
    save(profile());
    stop_at(0.25);

    EXPECT_EQ(run(), 0);

    const Json st = status();
    EXPECT_EQ(st["state"], "STOPPED");
    EXPECT_EQ(untimed(st["last_action"]), "Stopped");
    EXPECT_EQ(log_with({"STOPPED"}), std::vector<std::string>{"INFO STOPPED"});
    EXPECT_FALSE(fs::exists(stop_flag()));
    EXPECT_FALSE(fs::exists(pid_file()));
    EXPECT_TRUE(audit().empty());
}

TEST_F(RunTest, AStopFlagWrittenWhileLinesAreReadStopsBeforeTheyAreLoggedAndStays) {
    add_world();
    save(profile());
    desk_.at(T0 + 0.5, [this] {
        chat("26-5 12+");
        atomic_write_text(stop_flag(), "stop\r\n");
    });

    EXPECT_EQ(run(), 0);

    const Json st = status();
    EXPECT_EQ(st["state"], "STOPPED");
    EXPECT_EQ(untimed(st["last_action"]), "Stopped");
    EXPECT_TRUE(log_with({"STOPPED", "LINE", "QUOTE_FOUND"}).empty());
    EXPECT_TRUE(fs::exists(stop_flag()));
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(audit().empty());
}

TEST_F(RunTest, AStopFlagWrittenWhileExcelRecalculatesStopsTheCalculation) {
    add_world();
    add_excel().recalc_seconds = 2.0;
    save(excel_profile());
    chat_at(0.5, "26-5 12+");
    bool written = false;
    clock_.on_sleep([&] {
        if (!written && clock_.monotonic() > T0 + 1.5) {
            written = true;
            atomic_write_text(stop_flag(), "stop\r\n");
        }
    });

    EXPECT_EQ(run(), 0);

    const Json st = status();
    EXPECT_EQ(st["state"], "STOPPED");
    EXPECT_EQ(untimed(st["last_action"]), "Stopped");
    EXPECT_TRUE(fs::exists(stop_flag()));
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(audit().empty());
    EXPECT_TRUE(log_with({"STOPPED", "ERROR"}).empty());
    EXPECT_FALSE(fs::exists(pid_file()));
}

// Ctrl+C while the bridge waits for Excel's recalculation: the wait ends at
// the bridge's next check, nothing is decided or sent, the interruption
// passes the run's handlers and the clean-up runs.
TEST_F(RunTest, AnInterruptDuringTheExcelWaitEndsTheRunAtOnce) {
    add_world();
    add_excel().recalc_seconds = 2.0;
    save(excel_profile());
    chat_at(0.5, "26-5 12+");
    WatcherServices services{desktop_, [this] { return clock_.monotonic() > T0 + 1.5 ? 2 : 0; }};

    try {
        run_watcher_from_profile(services);
        ADD_FAILURE() << "the run should end by the interruption";
    } catch (const WatcherInterrupted& stop) {
        EXPECT_EQ(stop.signal, 2);
    }

    EXPECT_LT(clock_.monotonic(), T0 + 1.5 + 0.2) << "the recalculation was waited out";
    EXPECT_TRUE(log_with({"PNL", "TRIGGERED", "STOPPED", "ERROR"}).empty());
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(status()["state"], "WATCHING");
    EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(RunTest, AStopFlagLeftFromAnEarlierRunIsRemovedAtStart) {
    add_world();
    save(profile());
    atomic_write_text(stop_flag(), "stop\r\n");
    chat_at(0.5, "26-5 12+");

    EXPECT_EQ(run(), 0);

    EXPECT_EQ(sent(), std::vector<std::string>{"26-5 12- ㅎㅈ"});
    EXPECT_FALSE(fs::exists(stop_flag()));
}

// ---- errors ---------------------------------------------------------------------

TEST_F(RunTest, WithoutAProfileOnlyTheBareErrorRecordIsWritten) {
    add_world();

    EXPECT_EQ(run(), 1);

    const Json st = status();
    EXPECT_EQ(st["state"], "ERROR");
    EXPECT_EQ(untimed(st["last_action"]), "Profile not found: " + path_text(data() / "profile.json"));
    EXPECT_EQ(st["engine_version"], "0.7.0");
    EXPECT_TRUE(st["watcher_pid"].is_null());
    EXPECT_EQ(st["instrument"], "");
    EXPECT_TRUE(st["profile_version"].is_null());
    EXPECT_FALSE(fs::exists(data() / "audit.jsonl"));
    EXPECT_TRUE(log_lines().empty());
    EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(RunTest, TwoQuoteLinesInOnePollAreAnError) {
    add_world();
    save(profile());
    desk_.at(T0 + 0.5, [this] {
        chat("26-5 12+");
        chat("26-5 13+");
    });

    EXPECT_EQ(run(), 1);

    EXPECT_EQ(log_with({"ERROR"}), std::vector<std::string>{"ERROR ERROR | Ambiguous quotes in one poll: 2"});
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(status()["state"], "ERROR");
    EXPECT_EQ(untimed(status()["last_action"]), "Ambiguous quotes in one poll: 2");
    const auto records = status_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["detail"]["state"], "ERROR");
    EXPECT_EQ(untimed(records[0]["event_detail"]), "Ambiguous quotes in one poll: 2");
    EXPECT_FALSE(fs::exists(pid_file()));
}

enum class World { Full, MessengerOnly, NotepadOnly };

struct StartupCase {
    const char* name;
    World world;
    bool excel;      // the "excel" decision (no Excel runs)
    Json threshold;  // the profile's threshold
    const char* log;     // the error log line
    const char* action;  // the published action without its time stamp
    bool identified;     // whether the audit record names the profile and device
};

class StartupFailure : public RunTest, public ::testing::WithParamInterface<StartupCase> {};

// Each start-up failure once the profile is loaded: the handler's log line,
// one STATUS audit record with state ERROR, the ERROR status, exit code 1,
// no pid file left.
TEST_P(StartupFailure, IsLoggedAuditedAndPublished) {
    const StartupCase& c = GetParam();
    if (c.world != World::NotepadOnly) add_messenger("09:00 hello\n");
    if (c.world != World::MessengerOnly) add_notepad();
    TraderProfile p = c.excel ? excel_profile() : profile();
    p.threshold = c.threshold;
    save(p);

    EXPECT_EQ(run(), 1);

    const auto errors = log_with({"ERROR"});
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0], c.log);
    const Json st = status();
    EXPECT_EQ(st["state"], "ERROR");
    EXPECT_EQ(untimed(st["last_action"]), c.action);
    const auto records = status_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["detail"]["state"], "ERROR");
    EXPECT_EQ(untimed(records[0]["event_detail"]), c.action);
    EXPECT_EQ(records[0]["name"], c.identified ? "desk-a" : "");
    EXPECT_EQ(records[0]["device_id"].get<std::string>().empty(), !c.identified);
    EXPECT_EQ(records[0]["detail"]["threshold"], c.identified ? c.threshold : Json(0.0));
    EXPECT_FALSE(fs::exists(pid_file()));
    EXPECT_TRUE(sent().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFailure,
    ::testing::Values(
        StartupCase{"NoMessenger", World::NotepadOnly, false, 0.0, "ERROR ERROR | Process not running: 'DEzavMessenger.exe'",
                    "Process not running: 'DEzavMessenger.exe'", true},
        StartupCase{"NoSendTarget", World::MessengerOnly, false, 0.0, "ERROR ERROR | notepad.exe is not running",
                    "notepad.exe is not running", true},
        StartupCase{"WorkbookNotOpen", World::Full, true, 100.0,
                    "ERROR ERROR | Workbook 'C:\\Deals\\Book.xlsx' is not open in Excel",
                    "Workbook 'C:\\Deals\\Book.xlsx' is not open in Excel", true},
        // Before the run fields are known: threshold 0.0, no name, no device.
        StartupCase{"ThresholdNotANumber", World::Full, false, "abc",
                    "ERROR ERROR | unexpected: could not convert string to float: 'abc'",
                    "could not convert string to float: 'abc'", false}),
    CaseName());

#ifdef __linux__
using ::qv::testing::Undeletable;

// Start-up steps 10 and 11: a pid file that cannot be written, or a stop
// flag left from earlier that cannot be removed, fails the start as an
// unexpected error once the profile is known. message is the expected error
// text; a "*" in it stands for a temporary file's name.
class StartUpFaultTest : public RunTest {
protected:
    void expect_start_fails_with(const std::string& message) {
        EXPECT_EQ(run(), 1);

        const auto star = message.find('*');
        auto matches = [&](const std::string& text) {
            if (star == std::string::npos) return text == message;
            const std::string head = message.substr(0, star), tail = message.substr(star + 1);
            return text.size() >= head.size() + tail.size() && text.rfind(head, 0) == 0 &&
                   text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
        };
        const auto errors = log_with({"ERROR"});
        ASSERT_EQ(errors.size(), 1u);
        const std::string prefix = "ERROR ERROR | unexpected: ";
        ASSERT_EQ(errors[0].rfind(prefix, 0), 0u) << errors[0];
        EXPECT_TRUE(matches(errors[0].substr(prefix.size()))) << errors[0];
        EXPECT_EQ(status()["state"], "ERROR");
        EXPECT_TRUE(matches(untimed(status()["last_action"]))) << status()["last_action"];
        const auto records = status_records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["detail"]["state"], "ERROR");
        EXPECT_TRUE(log_with({"WATCHING"}).empty()) << "nothing is watched";
        EXPECT_FALSE(fs::is_regular_file(pid_file())) << "no pid file is left";
    }
};

TEST_F(StartUpFaultTest, APidFileThatCannotBeWrittenFailsTheStart) {
    add_world();
    save(profile());
    fs::create_directories(pid_file());  // a folder where the file goes
    // The replace of the written file by its temporary one: "'<temporary>' -> '<pid file>'".
    expect_start_fails_with("[Errno 21] Is a directory: *' -> " + quoted(path_text(pid_file())));
}

TEST_F(StartUpFaultTest, AnOldStopFlagThatCannotBeRemovedFailsTheStart) {
    add_world();
    save(profile());
    atomic_write_text(stop_flag(), "stop\r\n");
    Undeletable held(stop_flag());
    if (!held.holds()) GTEST_SKIP() << "this file system cannot keep a file from deletion";
    expect_start_fails_with((held.error() == EPERM ? "[Errno 1] Operation not permitted: "
                                                   : "[Errno 13] Permission denied: ") +
                            quoted(path_text(stop_flag())));
}
#endif

TEST_F(RunTest, AnUnreadableLevelEndsTheRunAsAnUnexpectedError) {
    add_world();
    TraderProfile p = profile();
    p.level_lo = "abcd";
    save(p);
    chat_at(0.5, "26-5 12+");

    EXPECT_EQ(run(), 1);

    const auto errors = log_with({"ERROR"});
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0], "ERROR ERROR | unexpected: Level must be 1 to 3 digits");
    EXPECT_EQ(untimed(status()["last_action"]), "Level must be 1 to 3 digits");
    EXPECT_EQ(status()["last_quote"], nullptr);  // the quote step publishes nothing before the decision
}

TEST_F(RunTest, AFailedSendIsAuditedTwice) {
    add_world();
    input_.set_foreground_rule(notepad_, sim::ForegroundRule::Never);
    desk_.set_foreground(room_);
    save(profile());
    chat_at(0.5, "26-5 12+");

    EXPECT_EQ(run(), 1);

    EXPECT_TRUE(sent().empty());
    const auto records = status_records();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) EXPECT_EQ(r["detail"]["state"], "ERROR");
    EXPECT_EQ(untimed(records[0]["event_detail"]), untimed(records[1]["event_detail"]));
    EXPECT_EQ(records[0]["detail"]["last_quote"], "26-5 12+");
    const auto errors = log_with({"ERROR"});
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "ERROR ERROR | " + untimed(records[0]["event_detail"]));
    EXPECT_EQ(status()["state"], "ERROR");
}

// ---- loop ------------------------------------------------------------------------

TEST_F(RunTest, InLoopModeTheWatcherGoesOnAndLinesVisibleAfterASendAreNotNew) {
    add_world();
    TraderProfile p = profile();
    p.sent_after = "loop";
    save(p);
    chat_at(0.5, "26-5 12+");
    // A quote that lands while the reply is being sent is on screen after
    // the send, so it is never taken up.
    bool landed = false;
    desk_.before("SendInput.Enter", [&](int) {
        if (!landed) {
            landed = true;
            chat("26-5 13+");
        }
    });
    chat_at(4.0, "26-5 14+");
    stop_at(6.0);

    EXPECT_EQ(run(), 0);

    EXPECT_EQ(sent(), (std::vector<std::string>{"26-5 12- ㅎㅈ", "26-5 14- ㅎㅈ"}));
    const auto records = status_records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]["detail"]["raw_line"], "26-5 14+");
    EXPECT_EQ(log_with({"SENT", "WATCHING", "EXIT", "STOPPED"}),
              (std::vector<std::string>{"INFO WATCHING | mode=2 looking_for=26-5 / BID threshold=0.0 profile_v=7",
                                        "INFO SENT", "INFO WATCHING", "INFO SENT", "INFO WATCHING", "INFO STOPPED"}));
    EXPECT_EQ(status()["state"], "STOPPED");
    EXPECT_EQ(status()["last_quote"], "26-5 14+");
}

// Mode 3 reads list items through UI Automation: the sent record reports the
// line's watermark key, and nothing is reseeded after a send, so a quote that
// lands during the send is taken up at the next poll.
TEST_F(RunTest, ModeThreeTakesUpAQuoteThatLandedDuringTheSend) {
    auto chat_window = add_uia_chat();
    add_notepad();
    TraderProfile p = profile();
    p.mode = 3;
    p.dezav_chat_title = "VELDRAMOSS";
    p.sent_after = "loop";
    save(p);
    desk_.at(T0 + 0.5, [&] { desk_.add_uia_child(chat_window, "B은행 (9:00:02) : 26-5 12+", true); });
    bool landed = false;
    desk_.before("SendInput.Enter", [&](int) {
        if (!landed) {
            landed = true;
            desk_.add_uia_child(chat_window, "B은행 (9:00:03) : 26-5 13+", true);
        }
    });
    stop_at(5.0);

    EXPECT_EQ(run(), 0);

    EXPECT_EQ(sent(), (std::vector<std::string>{"26-5 12- ㅎㅈ", "26-5 13- ㅎㅈ"}));
    const auto records = status_records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["detail"]["raw_line"], "B은행 (9:00:02) : 26-5 12+");
    EXPECT_EQ(records[0]["detail"]["mode"], 3);
}

// Mode 3 with the Excel decision: the bridge holds the watcher's thread in
// the single-threaded apartment, yet every UI Automation call runs in the
// multithreaded one.
TEST_F(RunTest, ModeThreeReadsInTheMultithreadedApartmentBesideExcel) {
    auto chat_window = add_uia_chat();
    add_notepad();
    add_excel(120.0);
    TraderProfile p = excel_profile();
    p.mode = 3;
    p.dezav_chat_title = "VELDRAMOSS";
    save(p);
    std::set<std::optional<std::uint32_t>> seen;
    for (const char* call : {"UIA.RootChildren", "UIA.FindAll(ListItem)", "UIA.CurrentName"})
        desk_.before(call, [&](int) { seen.insert(desk_.apartment()); });
    desk_.at(T0 + 0.5, [&] { desk_.add_uia_child(chat_window, "B은행 (9:00:02) : 26-5 12+", true); });
    stop_at(2.5);

    EXPECT_EQ(run(), 0);

    EXPECT_EQ(seen, (std::set<std::optional<std::uint32_t>>{platform::kCoinitMultithreaded}));
    EXPECT_EQ(sent(), std::vector<std::string>{"26-5 12- ㅎㅈ"});
    EXPECT_EQ(status()["last_pnl"], 120.0);
}

}  // namespace
}  // namespace qv::app::testing
