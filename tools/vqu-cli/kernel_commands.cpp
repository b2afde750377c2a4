#include <fmt/format.h>

#include <vector>

#include "commands.hpp"
#include "vqu/elf/link.hpp"
#include "vqu/support/error.hpp"
#include "vqu/support/file.hpp"
#include "vqu/support/text.hpp"

namespace vqu::cli {

namespace {

// The one context the front end adds to an object read: the text names the file, the read's own
// error is kept whole as the cause.
class ReadContextError : public Error {
public:
    using Error::Error;
    std::shared_ptr<const Error> share() const override { return std::make_shared<ReadContextError>(*this); }
};

Bytes read_object(const std::string& path) {
    try {
        return read_file(path);
    } catch (const Error& error) {
        throw ReadContextError("read " + display_lossy(path), error.share());
    }
}

}  // namespace

void run_kernel_compile(KernelCompile) { throw Error("the subcommand 'kernel-compile' is not available yet"); }

void run_object_inspect(ObjectInspect) { throw Error("the subcommand 'object-inspect' is not available yet"); }

void run_object_link(ObjectLink args) {
    std::vector<Bytes> objects;
    objects.reserve(args.objects.size());
    for (const std::string& path : args.objects) objects.push_back(read_object(path));

    elf::LinkOptions options;
    options.image_base = args.base;
    options.entry_symbol = args.entry;
    // The last occurrence of a name wins.
    for (const auto& [name, value] : args.symbol) options.externals.insert_or_assign(name, value);

    // The image is written only after the link has succeeded, so a failed link leaves any earlier
    // file at the output path as it was.
    const elf::LinkedImage image = elf::link(objects, options);
    write_file(args.output, image.bytes);
    print_line(fmt::format("base=0x{:x} entry=0x{:x} bytes={} symbols={}", image.base, image.entry,
                           image.bytes.size(), image.symbols.size()));
}

}  // namespace vqu::cli
