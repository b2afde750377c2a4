// A card stand-in for each test: linked into this executable, it answers the driver's own open,
// mmap, ioctl and close for a device path of the test's, and writes what it saw to a record that
// the test reads back.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "vqu/testing/temp_dir.hpp"

namespace vqu::driver {

class CardTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = temp_.path();
        device_ = dir_ + "/vqu0";
        setenv("VQU_CARD_DEVICE", device_.c_str(), 1);
        setenv("VQU_CARD_RECORD", (dir_ + "/record").c_str(), 1);
        unsetenv("VQU_CARD_FAULTS");
        unsetenv("VQU_CARD_IMAGES");
    }

    void TearDown() override { unsetenv("VQU_CARD_DEVICE"); }

    void faults(const std::string& directives) { setenv("VQU_CARD_FAULTS", directives.c_str(), 1); }

    std::string images() {
        const std::string path = dir_ + "/images";
        std::filesystem::create_directory(path);
        setenv("VQU_CARD_IMAGES", path.c_str(), 1);
        return path;
    }

    std::vector<std::string> record() const {
        std::vector<std::string> lines;
        std::ifstream in(dir_ + "/record");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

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
};

}  // namespace vqu::driver
