// The package reader alone on arbitrary bytes: it must refuse with a PackageError or return an
// application, never crash, leak or reserve memory the input does not justify. Inputs run large
// (scripts/fuzz), so frames can state and deliver sizes up to and past the reader's limit on
// decoded bytes. What an accepted package must then hold up to is package_round_trip's property.
#include <cstdint>

#include "vqu/package/application.hpp"
#include "vqu/package/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        vqu::package::Application::parse({data, size});
    } catch (const vqu::package::PackageError&) {
    }
    return 0;
}
