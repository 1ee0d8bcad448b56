// Watcher records: defaults, equality and hashing, state texts, immutability.

#include <gtest/gtest.h>

#include <type_traits>
#include <unordered_set>

#include "core/models.h"

using namespace qv::core;

namespace {

TEST(Quote, DefaultsEqualityAndHash) {
    const Quote q{"26-5", "26-5 12+", "12+", 2.12, "BUY"};
    EXPECT_FALSE(q.timestamp);
    EXPECT_FALSE(q.sender);
    EXPECT_EQ(q.quantity, 100);
    EXPECT_EQ(q.qty_token, "");
    EXPECT_FALSE(q.bare_confirm);
    EXPECT_EQ(q.frac, 0.0);

    const Quote same{"26-5", "26-5 12+", "12+", 2.12, "BUY"};
    const Quote other_frac{"26-5", "26-5 12+", "12+", 2.12, "BUY", std::nullopt, std::nullopt, 100, "", false, 1.0};
    const Quote with_time{.instrument = "26-5", .raw_line = "26-5 12+", .raw_token = "12+", .yield_value = 2.12,
                          .side = "BUY", .timestamp = DateTime{1900, 1, 1, 9, 5, 3}};
    EXPECT_EQ(q, same);
    EXPECT_EQ(std::hash<Quote>{}(q), std::hash<Quote>{}(same));
    EXPECT_NE(q, other_frac);
    EXPECT_NE(q, with_time);

    std::unordered_set<Quote> seen{q, same, other_frac};
    EXPECT_EQ(seen.size(), 2u);
}

TEST(Records, AreValuesThatMoveWithoutCopying) {
    static_assert(std::is_nothrow_move_assignable_v<Quote>);
    static_assert(std::is_nothrow_move_constructible_v<Quote>);
    static_assert(std::is_copy_assignable_v<TriggerResult>);
    Quote held{"26-5", "l", "1+", 2.1, "BUY"};
    Quote next{"26-5", std::string(64, 'x'), "2+", 2.2, "BUY"};
    const char* line_buffer = next.raw_line.data();
    held = std::move(next);
    EXPECT_EQ(held.raw_token, "2+");
    EXPECT_EQ(held.raw_line.data(), line_buffer);  // the string moved, it was not copied
}

TEST(TriggerResult, EqualityIncludesTheQuote) {
    const Quote q{"26-5", "26-5 12+", "12+", 2.12, "BUY"};
    const TriggerResult a{true, "pnl 1.0 <= threshold 2.0", 1.0, q};
    const TriggerResult b{true, "pnl 1.0 <= threshold 2.0", 1.0, q};
    const TriggerResult c{true, "pnl 1.0 <= threshold 2.0", 1.0};
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<TriggerResult>{}(a), std::hash<TriggerResult>{}(b));
    EXPECT_NE(a, c);
    EXPECT_FALSE(c.quote);
}

TEST(WatcherSession, EachRecordOwnsItsFingerprintSet) {
    WatcherSession a;
    WatcherSession b;
    EXPECT_EQ(a.status, AppStatus::IDLE);
    a.processed_fingerprints.insert("abc");
    EXPECT_TRUE(b.processed_fingerprints.empty());
    EXPECT_NE(a, b);
    b.processed_fingerprints.insert("abc");
    EXPECT_EQ(a, b);
    const WatcherSession started{.status = AppStatus::STARTING};
    EXPECT_EQ(started.status, "STARTING");
}

TEST(AppStatus, TextsRoundTrip) {
    const char* names[] = {"IDLE",    "STARTING", "WATCHING", "QUOTE_FOUND", "CALCULATING", "NO_TRIGGER", "TRIGGERED",
                           "SENDING", "SENT",     "DONE",     "STOPPED",     "EXCEL_WAIT",  "ERROR"};
    for (const char* name : names) {
        const auto member = app_status_from_text(name);
        ASSERT_TRUE(member) << name;
        EXPECT_EQ(app_status_text(*member), name);
        EXPECT_TRUE(*member == std::string_view(name));
    }
    EXPECT_EQ(app_status_from_text("SENT"), AppStatus::SENT);
    EXPECT_FALSE(app_status_from_text("STOPPING"));
    EXPECT_FALSE(app_status_from_text(""));
    EXPECT_FALSE(app_status_from_text("sent"));
}

TEST(Repr, ShowsFieldsInDeclaredOrder) {
    const Quote q{"26-5", "A (9:05:03) : 26-5 12+", "12+", 2.12, "BUY", DateTime{1900, 1, 1, 9, 5, 3}, "A"};
    EXPECT_EQ(repr(q),
              "Quote(instrument='26-5', raw_line='A (9:05:03) : 26-5 12+', raw_token='12+', yield_value=2.12, "
              "side='BUY', timestamp=datetime.datetime(1900, 1, 1, 9, 5, 3), sender='A', quantity=100, "
              "qty_token='', bare_confirm=False, frac=0.0)");
    EXPECT_EQ((DateTime{1900, 1, 1, 9, 5, 3}.isoformat()), "1900-01-01T09:05:03");
}

}  // namespace
