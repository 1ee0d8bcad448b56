#pragma once
// A private data folder for each test: LOCALAPPDATA points at a fresh
// temporary folder for the records modules while the fixture lives.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "app/records/deploy.h"
#include "base/env.h"

namespace qv::app::testing {

class RecordsTest : public ::testing::Test {
protected:
    RecordsTest() {
        std::random_device rd;
        root_ = std::filesystem::temp_directory_path() /
                ("qv_records_" + std::to_string(rd()) + "_" + std::to_string(rd()));
        std::filesystem::create_directories(root_);
        env_.set("LOCALAPPDATA", root_.string());
        env_.set("HOME", (root_ / "home").string());
        env_.set("USERPROFILE", (root_ / "home").string());
        guard_ = std::make_unique<ScopedRecordsEnv>(env_);
    }
    ~RecordsTest() override {
        guard_.reset();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // The data folder of the pilot build.
    std::filesystem::path data() const { return root_ / "Quorvale"; }

    // Text as the platform writes text files: "\r\n" line ends on Windows.
    static std::string text_file(const std::string& text) {
#ifdef _WIN32
        std::string out;
        for (char c : text) {
            if (c == '\n') out += '\r';
            out += c;
        }
        return out;
#else
        return text;
#endif
    }
    static std::string slurp(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void spit(const std::filesystem::path& path, const std::string& bytes) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        out << bytes;
    }

    std::filesystem::path root_;
    MapEnv env_;
    std::unique_ptr<ScopedRecordsEnv> guard_;
};

}  // namespace qv::app::testing
