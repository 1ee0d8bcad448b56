#include <gtest/gtest.h>

#include "app/records/machine.h"
#include "app/records/fixture.h"
#include "base/json.h"
#ifndef _WIN32
#include "support/process_race.h"
#endif

namespace qv::app {
namespace {

using testing::RecordsTest;

class MachineTest : public RecordsTest {
protected:
    std::filesystem::path file() const { return data() / "machine.json"; }
};

std::string validate_message(const char* data) {
    MachineCalibration m = MachineCalibration::from_dict(parse_json(data));
    try {
        m.validate();
    } catch (const MachineError& e) {
        return e.what();
    } catch (const ValueError&) {
        return "<conversion error>";
    }
    return "";
}

TEST(MachineRecord, Validation) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"machine_id": "m"})", ""},
        {R"({"machine_id": "m", "send_input_x": 0, "send_input_y": 1})", ""},
        {R"({"machine_id": "m", "send_input_y": "0.25"})", ""},
        {R"({"machine_id": "m", "send_input_x": true})", ""},
        {R"({})", "Machine_id is required"},
        {R"({"machine_id": "   "})", "Machine_id is required"},
        {R"({"machine_id": 0})", "Machine_id is required"},
        {R"({"machine_id": "m", "send_input_x": 1.0001})", "send_input_x must be between 0 and 1"},
        {R"({"machine_id": "m", "send_input_x": -0.01})", "send_input_x must be between 0 and 1"},
        {R"({"machine_id": "m", "send_input_x": 2, "send_input_y": 2})", "send_input_x must be between 0 and 1"},
        {R"({"machine_id": "m", "send_input_y": "nan"})", "send_input_y must be between 0 and 1"},
        {R"({"machine_id": "m", "send_input_x": null})", "<conversion error>"},
        {R"({"machine_id": "m", "send_input_y": "left"})", "<conversion error>"},
    };
    for (const auto& [data, message] : cases) EXPECT_EQ(validate_message(data), message) << data;
    MachineCalibration not_text = MachineCalibration::from_dict(parse_json(R"({"machine_id": 7})"));
    EXPECT_THROW(not_text.validate(), Error);
}

TEST_F(MachineTest, CreatedOnceWhenMissing) {
    MachineCalibration first = load_or_create_machine();
    std::string id = first.machine_id.get<std::string>();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(first.send_input_x, 0.5);
    EXPECT_EQ(first.send_input_y, 0.9);
    EXPECT_EQ(slurp(file()), text_file("{\n  \"machine_id\": \"" + id +
                                       "\",\n  \"send_input_x\": 0.5,\n  \"send_input_y\": 0.9\n}\n"));
    auto stamp = std::filesystem::last_write_time(file());
    MachineCalibration second = load_or_create_machine();
    EXPECT_EQ(second, first);
    EXPECT_EQ(std::filesystem::last_write_time(file()), stamp);
}

#ifndef _WIN32
// Processes that find no record at the same moment (the console's start-up,
// its uploader, the watcher) create it once: all of them get the one id that
// the file holds.
TEST_F(MachineTest, ProcessesCreatingTheRecordAtOnceAgreeOnOneId) {
    for (int round = 0; round < 5; ++round) {
        std::filesystem::remove(file());
        const std::vector<std::string> ids = qv::testing::race_in_processes(
            4, [] { return load_or_create_machine().machine_id.get<std::string>(); });
        const std::string stored = parse_json(slurp(file()))["machine_id"].get<std::string>();
        for (const std::string& id : ids) EXPECT_EQ(id, stored) << "round " << round;
    }
}
#endif

TEST_F(MachineTest, LoadKeepsTheFileAsItIs) {
    spit(file(), R"({"machine_id": "m-1", "extra": true})");
    MachineCalibration m = load_or_create_machine();
    EXPECT_EQ(m.machine_id, "m-1");
    EXPECT_EQ(m.send_input_x, 0.5);
    EXPECT_EQ(m.send_input_y, 0.9);
    EXPECT_EQ(slurp(file()), R"({"machine_id": "m-1", "extra": true})");

    const std::pair<const char*, bool> broken[] = {
        {"[1, 2]", true},                             // MachineError "Machine_id is required"
        {"\xEF\xBB\xBF{\"machine_id\": \"m\"}", false},  // not JSON
        {R"({"machine_id": "m", "send_input_x": 3})", true},
    };
    for (const auto& [bytes, machine_error] : broken) {
        spit(file(), bytes);
        if (machine_error) {
            EXPECT_THROW(load_or_create_machine(), MachineError) << bytes;
        } else {
            EXPECT_THROW(load_or_create_machine(), JsonError) << bytes;
        }
        EXPECT_EQ(slurp(file()), bytes);
    }
}

TEST_F(MachineTest, SaveValidatesFirstAndKeepsValueForms) {
    spit(file(), "{\"machine_id\": \"old\"}");
    MachineCalibration bad;
    bad.machine_id = "m";
    bad.send_input_x = 1.5;
    EXPECT_THROW(save_machine(bad), MachineError);
    EXPECT_EQ(slurp(file()), "{\"machine_id\": \"old\"}");

    MachineCalibration m;
    m.machine_id = "m";
    m.send_input_y = "0.25";
    save_machine(m);
    EXPECT_EQ(slurp(file()),
              text_file("{\n  \"machine_id\": \"m\",\n  \"send_input_x\": 0.5,\n  \"send_input_y\": \"0.25\"\n}\n"));
    EXPECT_EQ(load_or_create_machine(), m);
    for (const auto& entry : std::filesystem::directory_iterator(data())) {
        if (entry.path().filename() == "machine.json.lock") continue;  // the record's lock file stays
        EXPECT_EQ(entry.path().extension(), ".json") << entry.path();  // no temporary file left
    }
}

}  // namespace
}  // namespace qv::app
