// The command line as a hostile user could write it: words split at NUL bytes, any bytes inside.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "args.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> words = {"vqu-cli"};
    std::string word;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(std::move(word));
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    words.push_back(std::move(word));
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    std::ostringstream out, err;
    const auto result = vqu::cli::parse_arguments(static_cast<int>(words.size()), argv.data(), out, err);
    if (const auto* arguments = std::get_if<vqu::cli::Arguments>(&result)) {
        // Whatever was accepted names one of the subcommands.
        if (vqu::cli::command_name(arguments->command).empty()) __builtin_trap();
    } else if (const int status = std::get<int>(result); status != 0 && status != 2) {
        __builtin_trap();
    }
    return 0;
}
