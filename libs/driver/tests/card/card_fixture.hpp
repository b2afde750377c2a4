// A card stand-in for each test: linked into this executable, it answers the driver's own open,
// mmap, ioctl and close for a device path of the test's, and writes what it saw to a record that
// the test reads back.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "record_file.hpp"
#include "vqu/testing/scoped_env.hpp"
#include "vqu/testing/temp_dir.hpp"

namespace vqu::driver {

class CardTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = temp_.path();
        device_ = dir_ + "/vqu0";
        device_env_.emplace("VQU_CARD_DEVICE", device_);
        record_env_.emplace("VQU_CARD_RECORD", dir_ + "/record");
        faults_env_.emplace("VQU_CARD_FAULTS", nullptr);
        images_env_.emplace("VQU_CARD_IMAGES", nullptr);
    }

    void faults(const std::string& directives) {
        faults_env_.emplace("VQU_CARD_FAULTS", directives);
    }

    std::string images() {
        const std::string path = dir_ + "/images";
        std::filesystem::create_directory(path);
        images_env_.emplace("VQU_CARD_IMAGES", path);
        return path;
    }

    std::vector<std::string> record() const { return card::record_texts(dir_ + "/record"); }
    std::vector<card::RecordLine> timed_record() const { return card::read_record(dir_ + "/record"); }

    // The record's lines that begin with `prefix`.
    std::vector<std::string> record_of(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& line : record())
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
        return out;
    }

    const std::string& device_path() const { return device_; }
    const std::string& dir() const { return dir_; }

private:
    testing::TempDir temp_;
    std::string dir_;
    std::string device_;
    // The card reads these at each open of its device path.
    std::optional<testing::ScopedEnv> device_env_;
    std::optional<testing::ScopedEnv> record_env_;
    std::optional<testing::ScopedEnv> faults_env_;
    std::optional<testing::ScopedEnv> images_env_;
};

}  // namespace vqu::driver
