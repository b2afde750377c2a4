// The two subcommands that reach the card. Everything device-specific is the driver library's;
// the register offsets and values here are the card's (0x800 to 0x3044 and mark 1 after a load).
#include <fcntl.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "commands.hpp"
#include "vqu/driver/configuration.hpp"
#include "vqu/driver/device.hpp"
#include "vqu/driver/loader.hpp"
#include "vqu/package/application.hpp"
#include "vqu/support/file.hpp"

namespace vqu::cli {

namespace {

constexpr std::uint32_t kGs2Register = 0x3030;
constexpr std::uint32_t kAfterLoadRegister = 0x3044;
constexpr std::uint32_t kAfterLoadValue = 0x800;
constexpr auto kAfterLoadPause = std::chrono::milliseconds(100);

}  // namespace

void run_device_probe(DeviceProbe args) {
    const driver::Device device = driver::Device::open(args.device);
    const std::uint32_t ccsr = device.read_config(driver::kCcsrRegister);
    const std::uint32_t autoloader = device.read_config(driver::kAutoloaderRegister);
    const std::uint32_t gs1 = device.read_config(driver::kHspMarkRegister);
    const std::uint32_t gs2 = device.read_config(kGs2Register);
    print_line(fmt::format("ccsr=0x{:08x} autoloader=0x{:08x} gs1={} gs2={} attach=PASS", ccsr, autoloader,
                           gs1 & 0xFFFF, gs2 & 0xFFFF));
}

void run_load(Load args) {
    const package::Application app = package::Application::read(open_file(args.package, O_RDONLY));
    const Bytes bootloader = read_file(args.bootloader, driver::kBootloaderFileLimit);
    const Bytes configuration = read_file(args.configuration, driver::kConfigurationLimit);
    // From here on a terminal interrupt stays pending instead of cutting a load off half-way.
    driver::block_device_interrupt_signals();
    // A run whose output is already lost has failed, and a caller that retries a failed run must
    // not find a card loaded behind its back: the card is neither attached nor reset then. Once
    // the card is being changed, the load finishes and the failure is reported at its end.
    require_standard_output();
    driver::Device device = driver::Device::open(args.device);
    require_standard_output();
    device.initialize();
    device.replay_configuration(configuration);
    {
        driver::Loader loader(device, bootloader);
        loader.load(app, args.final_mark);
    }
    device.write_config(kAfterLoadRegister, kAfterLoadValue);
    device.set_mark(1);
    std::this_thread::sleep_for(kAfterLoadPause);
    print_line(fmt::format("tiles={} directLoad=PASS", app.tiles.size()));
}

}  // namespace vqu::cli
