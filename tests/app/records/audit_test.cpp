#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "app/records/audit.h"
#include "app/records/fixture.h"
#include "base/clock.h"
#include "base/json.h"
#include "core/logger.h"
#include "support/inode_reuse.h"

namespace qv::app {
namespace {

using testing::RecordsTest;
using qv::testing::inode_of;
using qv::testing::remove_for_inode_reuse;

class CountingRandom : public Random {
public:
    std::string uuid4() override {
        char buf[40];
        std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", ++n_);
        return buf;
    }
    std::string bytes(std::size_t n) override { return std::string(n, '\0'); }

private:
    int n_ = 0;
};

class AuditTest : public RecordsTest {
protected:
    std::filesystem::path trail() const { return data() / "audit.jsonl"; }
    std::vector<std::string> ids(const std::optional<std::string>& after = std::nullopt) {
        std::vector<std::string> out;
        for (const Json& r : read_audit(after).records) out.push_back(r["event_id"].get<std::string>());
        return out;
    }
    VirtualClock clock_{1767571387.0};
    CountingRandom random_;
    AuditAppend opts(AuditAppend o = {}) {
        o.clock = &clock_;
        o.random = &random_;
        return o;
    }
};

TEST(AuditEvents, Normalisation) {
    const std::pair<Json, const char*> cases[] = {
        {" SETTINGS ", "SETTINGS"}, {"SERVER", "SERVER"},         {"PROFILE", "PROFILE"},
        {"STATUS", "STATUS"},       {"settings", "STATUS"},        {"", "STATUS"},
        {nullptr, "STATUS"},        {false, "STATUS"},             {"SOMETHING", "STATUS"},
        {"CALIBRATION", "SETTINGS"}, {"PROFILE_REJECTED", "PROFILE"}, {"PROFILE_SAVED", "PROFILE"},
        {"PROFILE_RUNTIME_SAVED", "PROFILE"}, {"WATCHER_STARTED", "STATUS"}, {"SEND_RESULT", "STATUS"},
        {"calibration", "STATUS"},
    };
    for (const auto& [event, expected] : cases) EXPECT_EQ(normalize_audit_event(event), expected) << event;
}

TEST_F(AuditTest, RecordBytesAndKeyOrder) {
    AuditAppend o;
    o.event_detail = "(09:03:07) 전송 완료";
    o.detail = parse_json(R"({"state": "SENT", "n": 1.5, "q": "a\"b\\c\nd\u0001"})");
    o.fields = parse_json(R"({"event": "X", "name": "desk", "timestamp": "T", "device_id": "d-1"})");
    std::string id = append_audit("WATCHER_STARTED", opts(o));
    EXPECT_EQ(id, "00000000-0000-4000-8000-000000000001");
    std::string expected = std::string("{\"event_id\": \"") + id + "\", \"timestamp\": \"" + iso_local(1767571387.0) +
                           "\", \"event\": \"STATUS\", \"event_detail\": \"(09:03:07) 전송 완료\", \"detail\": "
                           "{\"state\": \"SENT\", \"n\": 1.5, \"q\": \"a\\\"b\\\\c\\nd\\u0001\"}, "
                           "\"name\": \"desk\", \"device_id\": \"d-1\"}\n";
    EXPECT_EQ(slurp(trail()), text_file(expected));

    // A detail that is not an object is stored as {}; no event_detail is "".
    append_audit("SETTINGS", opts({.detail = parse_json("[1, 2]")}));
    append_audit("SETTINGS", opts({.event_detail = nullptr, .detail = "text"}));
    auto records = read_audit().records;
    ASSERT_EQ(records.size(), 3u);
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(records[i]["detail"], Json::object());
        EXPECT_EQ(records[i]["event_detail"], "");
        EXPECT_EQ(records[i]["event"], "SETTINGS");
        EXPECT_EQ(records[i].size(), 5u);
    }
}

TEST_F(AuditTest, ReadingSkipsDamagedLinesAndFollowsTheCursor) {
    std::string a = append_audit("STATUS", opts());
    std::ofstream(trail(), std::ios::app | std::ios::binary) << "\n   \nplain words\n{\"event_id\": \"x\"\n[1, 2]\n";
    std::string b = append_audit("STATUS", opts());
    std::ofstream(trail(), std::ios::app | std::ios::binary) << "{\"event_id\": \"y\"} trailing\r\n";
    std::string c = append_audit("STATUS", opts());

    EXPECT_EQ(ids(), (std::vector<std::string>{a, b, c}));
    EXPECT_EQ(ids(a), (std::vector<std::string>{b, c}));
    EXPECT_EQ(ids(c), std::vector<std::string>{});
    EXPECT_TRUE(read_audit(c).cursor_found);

    AuditRead unknown = read_audit(std::string("no-such-id"));
    EXPECT_TRUE(unknown.records.empty());
    EXPECT_FALSE(unknown.cursor_found);  // the uploader must start again

    int seen = 0;
    EXPECT_TRUE(iter_audit([&](const Json&) { return ++seen < 1; }));
    EXPECT_EQ(seen, 1);
}

TEST_F(AuditTest, FirstCopyOfARepeatedIdOpensTheGate) {
    std::filesystem::create_directories(data());
    std::ofstream(trail(), std::ios::binary) << "{\"event_id\": \"a\"}\r\n{\"event_id\": \"b\"}\r\n"
                                              << "{\"event_id\": \"a\"}\r\n{\"event_id\": \"c\"}\r\n";
    EXPECT_EQ(ids("a"), (std::vector<std::string>{"b", "a", "c"}));
}

TEST_F(AuditTest, MissingTrail) {
    EXPECT_TRUE(read_audit().records.empty());
    EXPECT_TRUE(read_audit().cursor_found);
    EXPECT_FALSE(read_audit(std::string("a")).cursor_found);
    EXPECT_FALSE(std::filesystem::exists(trail()));
}

// One undecodable line (a writer cut inside a Korean character, a damaged
// byte) is skipped like a line that does not parse; the records around it
// stay readable, through the cursor too, and it is logged once.
TEST_F(AuditTest, UndecodableLineIsSkippedAndLoggedOnce) {
    std::ostringstream console;
    core::detail::reset_logging();
    core::set_console_stream(&console);
    std::string a = append_audit("STATUS", opts());
    const std::string cut_korean = "{\"event_id\": \"\xED\x95\"}";  // "한" without its last byte
    std::ofstream(trail(), std::ios::app | std::ios::binary) << "{\"event_id\": \"\xFF\"}\n" << cut_korean << "\n";
    std::string b = append_audit("STATUS", opts());
    EXPECT_EQ(ids(), (std::vector<std::string>{a, b}));
    EXPECT_EQ(ids(a), std::vector<std::string>{b});
    EXPECT_TRUE(read_audit(b).cursor_found);
    const std::string logged = console.str();
    core::set_console_stream(nullptr);
    core::detail::reset_logging();
    std::size_t count = 0;
    for (std::size_t at = logged.find("AUDIT_LINE_SKIPPED"); at != std::string::npos;
         at = logged.find("AUDIT_LINE_SKIPPED", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 2u) << logged;  // two bad lines, each logged once over three reads
}

// A writer that died in the middle of an append left the last line without
// its end: the next record starts on a line of its own, and only the torn
// line is lost.
TEST_F(AuditTest, TornLastLineIsEndedBeforeTheNextRecord) {
    std::string a = append_audit("STATUS", opts());
    std::ofstream(trail(), std::ios::app | std::ios::binary) << "{\"event_id\": \"torn\", \"timest";
    std::string b = append_audit("STATUS", opts());
    std::string c = append_audit("STATUS", opts());
    EXPECT_EQ(ids(), (std::vector<std::string>{a, b, c}));
    const std::string bytes = slurp(trail());
    EXPECT_NE(bytes.find(text_file("\"timest\n{\"event_id\": \"" + b)), std::string::npos) << bytes;

    // A trail cut in a CR LF pair (Windows line ends) needs no further break.
    spit(trail(), "{\"event_id\": \"x\"}\r");
    std::string d = append_audit("STATUS", opts());
    EXPECT_EQ(slurp(trail()), "{\"event_id\": \"x\"}\r" + text_file(audit_line(read_audit(std::string("x")).records.at(0)) + "\n"));
    EXPECT_EQ(ids(), (std::vector<std::string>{"x", d}));
}

// ---------------------------------------------------------------- incremental reading

class AuditReaderTest : public AuditTest {
protected:
    void add(const std::string& bytes) {
        std::filesystem::create_directories(data());
        std::ofstream(trail(), std::ios::app | std::ios::binary) << bytes;
    }
    static std::string line(const std::string& id) { return "{\"event_id\": \"" + id + "\"}\r\n"; }
    // The ids a read delivers, and the position after each.
    std::vector<std::string> take(AuditReader& reader, std::size_t max = 0,
                                  std::vector<AuditPosition>* after = nullptr) {
        std::vector<std::string> out;
        reader.read(
            [&](const Json& r, const AuditPosition& at) {
                out.push_back(r["event_id"].get<std::string>());
                if (after) after->push_back(at);
                return true;
            },
            max);
        return out;
    }
    using Ids = std::vector<std::string>;
};

TEST_F(AuditReaderTest, ReadsOnlyWhatWasAppendedSinceTheLastRead) {
    AuditReader reader;
    EXPECT_EQ(take(reader), Ids{});  // no trail yet
    EXPECT_FALSE(reader.restarted());
    add(line("a") + "\n  \nnot json\n[1]\n" + line("b"));
    EXPECT_EQ(take(reader), (Ids{"a", "b"}));
    const AuditPosition end = reader.position();
    EXPECT_EQ(end.offset, std::filesystem::file_size(trail()));
    EXPECT_EQ(end.lines, 6u);

    // Unchanged: nothing is delivered and the position stays.
    EXPECT_EQ(take(reader), Ids{});
    EXPECT_EQ(reader.position(), end);
    EXPECT_FALSE(reader.restarted());

    add(line("c") + "{\"event_id\": \"d\"}\n" + line("e"));
    EXPECT_EQ(take(reader), (Ids{"c", "d", "e"}));
    EXPECT_FALSE(reader.restarted());

    // Another reader of the same trail sees it all from the start.
    AuditReader fresh;
    EXPECT_EQ(take(fresh), (Ids{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(fresh.position(), reader.position());
}

// A batch stops after its last record; the next read goes on from there,
// and a position given with a record can be gone back to.
TEST_F(AuditReaderTest, BatchesAndKeptPositions) {
    add(line("a") + line("b") + "junk\n" + line("c") + line("d") + line("e"));
    AuditReader reader;
    std::vector<AuditPosition> after;
    EXPECT_EQ(take(reader, 2, &after), (Ids{"a", "b"}));
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(reader.position(), after[1]);  // right after "b", before the junk line
    EXPECT_EQ(take(reader, 2), (Ids{"c", "d"}));
    EXPECT_EQ(take(reader, 2), (Ids{"e"}));
    EXPECT_EQ(take(reader, 2), Ids{});

    reader.seek(after[0]);  // a batch that was not confirmed is read again
    EXPECT_EQ(take(reader), (Ids{"b", "c", "d", "e"}));
    EXPECT_FALSE(reader.restarted());
    reader.rewind();
    EXPECT_EQ(take(reader, 1), (Ids{"a"}));

    // A visit that says stop ends the read after that record.
    int seen = 0;
    EXPECT_EQ(reader.read([&](const Json&, const AuditPosition&) { return ++seen < 2; }), 2u);
    EXPECT_EQ(take(reader), (Ids{"d", "e"}));
}

// Whatever happened to the trail since the last read, the reader starts
// over from the beginning of the file there now and says so.
TEST_F(AuditReaderTest, AReplacedShortenedRewrittenOrRemovedTrailIsReadFromTheStart) {
    const std::string old_text = line("a") + line("b") + line("c");
    struct Case {
        const char* what;
        std::function<void()> change;
        Ids expected;
    };
    const std::filesystem::path other = root_ / "other.jsonl";
    const Case cases[] = {
        {"replaced by a longer file",
         [&] {
             spit(other, line("x") + line("y") + line("z") + line("w"));
             std::filesystem::rename(other, trail());
         },
         {"x", "y", "z", "w"}},
        {"replaced by a copy with more records",
         [&] {
             spit(other, old_text + line("d"));
             std::filesystem::rename(other, trail());
         },
         {"a", "b", "c", "d"}},
        {"shortened in place", [&] { std::filesystem::resize_file(trail(), line("a").size()); }, {"a"}},
        {"rewritten in place, longer",
         [&] {
             std::ofstream(trail(), std::ios::binary | std::ios::trunc) << line("p") + line("q") + line("r") + line("s");
         },
         {"p", "q", "r", "s"}},
        {"removed", [&] { std::filesystem::remove(trail()); }, {}},
        {"emptied", [&] { std::filesystem::resize_file(trail(), 0); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        spit(trail(), old_text);
        AuditReader reader;
        ASSERT_EQ(take(reader), (Ids{"a", "b", "c"}));
        c.change();
        EXPECT_EQ(take(reader), c.expected);
        EXPECT_TRUE(reader.restarted());
        // From there on it reads incrementally again.
        add(line("n"));
        EXPECT_EQ(take(reader), Ids{"n"});
        EXPECT_FALSE(reader.restarted());
    }
}

// A trail written anew is not the one read before, even when nothing but
// the records differs: every record of this program ends in the same bytes,
// has the same length as its neighbours, and a new file may get the inode
// of the one just deleted. Users and their tools delete, restore and rewrite
// the trail.
class AuditRewriteTest : public AuditReaderTest {
protected:
    // Records as the program writes them, all of one length (the ids and
    // time stamps are random and real): returns their ids.
    Ids write(int n, const std::filesystem::path& path, char action = 'a', std::size_t pad = 0) {
        Ids out;
        for (int i = 0; i < n; ++i) {
            AuditAppend a;
            a.event_detail = std::string("(09:00:00) ") + action;
            a.detail = Json{{"state", "SENT"}, {"total_ms", 1234.5}};
            if (pad > 0) a.detail["raw_line"] = std::string(pad, 'x');
            a.fields = Json{{"device_id", "dev-7f3a"}, {"engine_version", "0.7.0"}};
            a.path = path;
            out.push_back(append_audit("STATUS", a));
        }
        return out;
    }
    // Puts `bytes` into the trail in place: same file, same inode.
    void rewrite_in_place(const std::string& bytes) {
        std::ofstream(trail(), std::ios::binary | std::ios::trunc) << bytes;
    }
    // The check after each change: the next read delivers every record of
    // the new trail and says it started over; then reading goes on
    // incrementally, and a position kept from the old trail does not hold.
    void expect_read_anew(AuditReader& reader, const AuditPosition& old_end, const Ids& expected) {
        EXPECT_EQ(take(reader), expected);
        EXPECT_TRUE(reader.restarted());
        EXPECT_EQ(reader.position().offset, std::filesystem::file_size(trail()));
        Ids more = write(1, trail());
        EXPECT_EQ(take(reader), more);
        EXPECT_FALSE(reader.restarted());
        AuditReader kept;
        kept.seek(old_end);
        Ids all = expected;
        all.insert(all.end(), more.begin(), more.end());
        EXPECT_EQ(take(kept), all);
        EXPECT_TRUE(kept.restarted());
    }
};

TEST_F(AuditRewriteTest, RewrittenInPlace) {
    const std::filesystem::path other = root_ / "other.jsonl";
    struct Case {
        const char* what;
        int old_count, new_count;
        std::size_t pad = 0;      // of each record
        std::string trailer = "";  // lines without records after the last one
    };
    const Case cases[] = {
        {"to the same size", 4, 4},
        {"longer", 4, 7},
        {"one record, same size", 1, 1},
        {"many records, same size", 60, 60},
        {"records longer than the check covers", 3, 3, 10000},
        {"blank lines after the last record", 5, 5, 0, std::string(3000, '\n') + "   \r\n"},
        {"a damaged line after the last record", 20, 20, 0, "{\"event_id\": \"to\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(trail());
        std::filesystem::remove(other);
        write(c.old_count, trail(), 'a', c.pad);
        add(c.trailer);
        AuditReader reader;
        ASSERT_EQ(take(reader).size(), static_cast<std::size_t>(c.old_count));
        const AuditPosition old_end = reader.position();
        EXPECT_EQ(take(reader), Ids{});  // unchanged: nothing, and no start over
        EXPECT_FALSE(reader.restarted());
        EXPECT_EQ(reader.position(), old_end);

        const Ids fresh = write(c.new_count, other, 'b', c.pad);
        const std::string bytes = slurp(other) + c.trailer;
        if (c.old_count == c.new_count) {
            ASSERT_EQ(bytes.size(), old_end.offset);
        }
        const auto before = inode_of(trail());
        rewrite_in_place(bytes);
        ASSERT_EQ(inode_of(trail()), before);
        expect_read_anew(reader, old_end, fresh);
    }
}

TEST_F(AuditRewriteTest, DeletedAndWrittenAgain) {
    for (int new_count : {7, 4}) {
        SCOPED_TRACE(new_count);
        std::filesystem::remove(trail());
        write(4, trail());
        AuditReader reader;
        ASSERT_EQ(take(reader).size(), 4u);
        const AuditPosition old_end = reader.position();
        const auto before = inode_of(trail());

        remove_for_inode_reuse(trail());
        const Ids fresh = write(new_count, trail());
        if (inode_of(trail()) != before) GTEST_SKIP() << "the file system gave the new trail another inode";
        expect_read_anew(reader, old_end, fresh);
    }
}

// A last line without its line end is not a record yet: a writer may still
// be writing it. It is delivered once, when it is whole.
TEST_F(AuditReaderTest, AnUnterminatedLastLineWaitsForItsEnd) {
    add(line("a") + "{\"event_id\": \"b\", \"deta");
    AuditReader reader;
    EXPECT_EQ(take(reader), Ids{"a"});
    const AuditPosition after_a = reader.position();
    EXPECT_EQ(after_a.offset, line("a").size());
    EXPECT_EQ(read_audit().records.size(), 1u);

    add("il\": {}}");  // whole JSON now, but the line end is still missing
    EXPECT_EQ(take(reader), Ids{});
    EXPECT_EQ(reader.position(), after_a);
    add("\r");  // half of a CR LF
    EXPECT_EQ(take(reader), Ids{});
    add("\n");
    EXPECT_EQ(take(reader), Ids{"b"});
    EXPECT_FALSE(reader.restarted());
    EXPECT_EQ(reader.position().lines, 2u);  // the CR LF ends one line, not two

    // A record cut off for good is ended by the next append and skipped.
    add("{\"event_id\": \"torn");
    std::string c = append_audit("STATUS", opts());
    EXPECT_EQ(take(reader), Ids{c});
    EXPECT_EQ(ids(), (Ids{"a", "b", c}));

    // A lone CR followed by more text ends its line.
    add("{\"event_id\": \"d\"}\r" + line("e"));
    EXPECT_EQ(take(reader), (Ids{"d", "e"}));
}

// Records spread over many read pieces, a line longer than a piece, and
// batches whose ends fall anywhere.
TEST_F(AuditReaderTest, LongTrailsAreReadPieceByPiece) {
    Ids all;
    std::string text;
    for (int i = 0; i < 2500; ++i) {
        all.push_back("r" + std::to_string(i));
        std::string pad(static_cast<std::size_t>((i * 37) % 700), 'x');
        if (i == 1200) pad.assign(600 * 1024, 'y');  // far longer than one piece
        text += "{\"event_id\": \"" + all.back() + "\", \"pad\": \"" + pad + "\"}" + (i % 3 ? "\r\n" : "\n");
        if (i % 500 == 499) text += "a damaged line, longer than the bytes kept before a line\r\n";
    }
    spit(trail(), text);
    AuditReader whole;
    EXPECT_EQ(take(whole), all);
    EXPECT_EQ(whole.position().offset, text.size());  // past the damaged last line

    // Counting the lines leaves the same position as reading them, and it
    // holds for the trail as it is.
    AuditReader counter;
    EXPECT_EQ(counter.skip_lines(), all.size() + 5);
    EXPECT_EQ(counter.position(), whole.position());
    EXPECT_EQ(take(counter), Ids{});
    EXPECT_FALSE(counter.restarted());

    AuditReader batches;
    Ids got;
    for (int n = 0; n < 1000; ++n) {
        Ids part = take(batches, 97);
        if (part.empty()) break;
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, all);
    EXPECT_EQ(batches.position(), whole.position());
}

// The trail is read in pieces of 256 KiB. A CR LF whose CR is the last byte
// of a piece (Windows line ends) does not end the read: the LF is fetched
// with the next piece, and every record follows.
TEST_F(AuditReaderTest, ACrLfAcrossAPieceBoundaryDoesNotEndTheRead) {
    constexpr std::size_t kPiece = 256 * 1024;
    Ids all;
    std::string text;
    auto record = [&](std::size_t pad) {
        all.push_back("r" + std::to_string(all.size()));
        text += "{\"event_id\": \"" + all.back() + "\", \"pad\": \"" + std::string(pad, 'x') + "\"}\r\n";
    };
    for (std::size_t boundary : {kPiece, 2 * kPiece}) {
        while (text.size() + 1000 < boundary) record(500);
        // The next record's CR lands on the last byte before the boundary.
        const std::size_t bare = std::string("{\"event_id\": \"r" + std::to_string(all.size()) + "\", \"pad\": \"\"}").size();
        record(boundary - 1 - text.size() - bare);
        ASSERT_EQ(text.substr(boundary - 1, 2), "\r\n");
        for (int i = 0; i < 5; ++i) record(300);
    }
    spit(trail(), text);
    AuditReader whole;
    EXPECT_EQ(take(whole), all);
    EXPECT_EQ(whole.position().offset, text.size());
    EXPECT_EQ(read_audit().records.size(), all.size());
}

TEST_F(AuditReaderTest, SeekAfterAnId) {
    add(line("a") + "{\"event_id\": \"\\u0062\"}\r\n" + line("c") + line("b") + line("d"));
    AuditReader reader;
    EXPECT_TRUE(reader.seek_after_id("b"));  // spelt with an escape: still the first "b"
    EXPECT_EQ(take(reader), (Ids{"c", "b", "d"}));
    EXPECT_TRUE(reader.seek_after_id("d"));
    EXPECT_EQ(take(reader), Ids{});
    EXPECT_FALSE(reader.seek_after_id("gone"));
    EXPECT_TRUE(reader.position().at_start());
    EXPECT_EQ(take(reader, 1), Ids{"a"});
    EXPECT_FALSE(reader.seek_after_id("\"event_id"));  // part of a line is no id
}

TEST_F(AuditTest, ExplicitPathCreatesItsFolder) {
    std::filesystem::path elsewhere = root_ / "a" / "b" / "trail.jsonl";
    append_audit("SERVER", opts({.path = elsewhere}));
    EXPECT_EQ(read_audit(std::nullopt, elsewhere).records.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(trail()));
}

TEST_F(AuditTest, UploadStatusFile) {
    EXPECT_EQ(dump_wire(read_audit_upload_status()), R"({"ok": true, "pending": 0, "stale": false})");
    const std::pair<const char*, const char*> cases[] = {
        {"[1, 2]", R"({"ok": false, "stale": true})"},
        {"{", R"({"ok": false, "pending": 0, "stale": true, "error": "status unreadable"})"},
        {"\xEF\xBB\xBF{}", R"({"ok": false, "pending": 0, "stale": true, "error": "status unreadable"})"},
        {"{\"error\": \"\xFF\"}", R"({"ok": false, "pending": 0, "stale": true, "error": "status unreadable"})"},
        {R"({"z": 1, "a": [true]})", R"({"z": 1, "a": [true]})"},
    };
    for (const auto& [bytes, expected] : cases) {
        spit(data() / "audit_upload_status.json", bytes);
        EXPECT_EQ(dump_wire(read_audit_upload_status()), expected) << bytes;
    }
    Json payload = parse_json(R"({"ok": true, "last_event_id": null, "pending": 0, "stale": false, "error": "오류"})");
    write_audit_upload_status(payload);
    EXPECT_EQ(slurp(data() / "audit_upload_status.json"), text_file(dump_state(payload)));
    EXPECT_EQ(read_audit_upload_status(), payload);
    EXPECT_FALSE(std::filesystem::exists(data() / "audit_upload_status.json.tmp"));
}

// Several threads of one process append at the same time: every record
// arrives whole.
TEST_F(AuditTest, ConcurrentThreadsLoseNoRecord) {
    constexpr int kThreads = 4;
    constexpr int kEach = 100;
    std::filesystem::path target = trail();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, target] {
            for (int i = 0; i < kEach; ++i) {
                append_audit("STATUS", {.detail = Json{{"pad", std::string(3000, static_cast<char>('a' + t))}},
                                        .path = target});
            }
        });
    }
    for (auto& th : threads) th.join();
    AuditRead read = read_audit(std::nullopt, target);
    EXPECT_EQ(read.records.size(), static_cast<std::size_t>(kThreads * kEach));
}

#ifndef _WIN32  // the writer processes are forked
// Two processes append at the same time: no record is lost or torn.
TEST_F(AuditTest, TwoProcessesAppendingLoseNoRecord) {
    constexpr int kEach = 300;
    std::filesystem::path target = trail();
    std::filesystem::create_directories(target.parent_path());
    std::vector<pid_t> children;
    for (int w = 0; w < 2; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int code = 0;
            try {
                for (int i = 0; i < kEach; ++i) {
                    Json detail = {{"writer", w}, {"i", i}, {"pad", std::string(5000 + 31 * i, 'x')}};
                    append_audit("STATUS", {.detail = detail, .path = target});
                }
            } catch (...) {
                code = 1;
            }
            _exit(code);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<std::string> event_ids;
    std::set<std::pair<long long, long long>> seen;
    for (const Json& r : read_audit(std::nullopt, target).records) {
        event_ids.insert(r["event_id"].get<std::string>());
        seen.insert({r["detail"]["writer"].get<long long>(), r["detail"]["i"].get<long long>()});
    }
    EXPECT_EQ(seen.size(), 2u * kEach);
    EXPECT_EQ(event_ids.size(), 2u * kEach);
    // Every line of the file is a whole record.
    std::string bytes = slurp(target);
    EXPECT_EQ(static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')), 2u * kEach);
}
#endif

}  // namespace
}  // namespace qv::app
