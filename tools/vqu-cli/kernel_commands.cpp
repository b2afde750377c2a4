// kernel-compile, object-inspect and object-link: the front end of the kernel toolchain, of object
// inspection and of the tile linker. Library errors pass through unchanged; only the object reads
// carry a context.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "context.hpp"
#include "vqu/elf/inspect.hpp"
#include "vqu/elf/link.hpp"
#include "vqu/elf/toolchain.hpp"
#include "vqu/support/file.hpp"
#include "vqu/support/text.hpp"

namespace vqu::cli {

namespace {

// The last component of `path` without its last extension; a leading dot does not start one.
// Empty when the path names no file: the root directory, or a path ending in "..".
std::string file_stem(std::string_view path) {
    std::string_view last;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view piece = path.substr(start, end - start);
        if (!piece.empty() && piece != ".") last = piece;
        start = end + 1;
    }
    if (last == "..") return {};
    const std::size_t dot = last.rfind('.');
    if (dot != std::string_view::npos && dot > 0) last = last.substr(0, dot);
    return display_lossy(last);
}

}  // namespace

void run_kernel_compile(KernelCompile args) {
    const std::string name = args.name ? *args.name : file_stem(args.source);
    const elf::Toolchain toolchain = elf::Toolchain::from_sdk(std::move(args.sdk));
    const elf::KernelArtifact artifact =
        toolchain.compile(std::move(args.source), std::move(args.output_directory), name, args.flags);
    const elf::ObjectSummary summary = artifact.inspect();
    print_line("object=" + printable(artifact.object));
    print_line("metadata=" + printable(artifact.metadata));
    print_line("sha256=" + to_hex(artifact.digest()));
    std::vector<std::string> defined;
    defined.reserve(summary.defined_symbols.size());
    for (const std::string& symbol : summary.defined_symbols) defined.push_back(printable(symbol));
    print_line(fmt::format("defined={}", fmt::join(defined, ",")));
    print_line(fmt::format("relocations=[{}]", fmt::join(summary.relocation_types, ", ")));
}

void run_object_inspect(ObjectInspect args) {
    const Bytes bytes = read_file_with_context(args.object);
    print_line(elf::summary_json(elf::inspect_object(bytes)));
}

void run_object_link(ObjectLink args) {
    std::vector<Bytes> objects;
    objects.reserve(args.objects.size());
    for (const std::string& path : args.objects) objects.push_back(read_file_with_context(path));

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
