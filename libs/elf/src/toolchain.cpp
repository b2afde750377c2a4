// The tools run one after the other as child processes started with posix_spawn, so nothing of
// this process (its heap, its other descriptors) is duplicated into them. Everything buffered for
// standard output is flushed before a tool starts, because the compiler writes to the same stream
// and its lines must land between ours in the order they happened.
#include "vqu/elf/toolchain.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "tool_process.hpp"
#include "vqu/elf/error.hpp"
#include "vqu/elf/object.hpp"
#include "vqu/log/log.hpp"
#include "vqu/support/file.hpp"
#include "vqu/support/memory_map.hpp"
#include "vqu/support/sha256.hpp"
#include "vqu/support/text.hpp"

extern char** environ;

namespace vqu::elf {

namespace {

std::string join(const std::string& directory, const std::string& name) {
    return (std::filesystem::path(directory) / name).string();
}

// Owns posix_spawn's two attribute objects for the length of one spawn.
class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attributes_);
        posix_spawn_file_actions_destroy(&actions_);
    }
    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attributes() { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

[[noreturn]] void throw_os(int code) { throw ElfError(OsError(code)); }

pid_t spawn(const ToolCommand& command) {
    std::vector<std::string> strings;
    strings.reserve(command.arguments.size() + 1);
    strings.push_back(command.program);
    strings.insert(strings.end(), command.arguments.begin(), command.arguments.end());
    std::vector<char*> argv;
    argv.reserve(strings.size() + 1);
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    SpawnSetup setup;
    int rc = 0;
    if (command.standard_output >= 0)
        rc = posix_spawn_file_actions_adddup2(setup.actions(), command.standard_output, STDOUT_FILENO);
    // A tool must not inherit signals that this process happens to hold back.
    sigset_t empty;
    sigemptyset(&empty);
    if (rc == 0) rc = posix_spawnattr_setsigmask(setup.attributes(), &empty);
    if (rc == 0) rc = posix_spawnattr_setflags(setup.attributes(), POSIX_SPAWN_SETSIGMASK);
    if (rc != 0) throw_os(rc);

    pid_t pid = 0;
    rc = posix_spawn(&pid, command.program.c_str(), setup.actions(), setup.attributes(), argv.data(), environ);
    if (rc != 0) throw_os(rc);
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw_os(errno);
    }
    return status;
}

// Creates or truncates a file for a tool's standard output.
FileDescriptor create_output(const std::string& path) {
    try {
        return open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
    } catch (const OsError& error) {
        throw ElfError(error);
    }
}

// Runs a tool whose standard output goes into `path`, and closes the file so that a lost write
// is reported rather than found later in a short object.
void run_into(ToolCommand command, const std::string& path, std::string_view name) {
    FileDescriptor output = create_output(path);
    command.standard_output = output.get();
    run(command, name);
    try {
        output.close();
    } catch (const OsError& error) {
        throw ElfError(error);
    }
}

Bytes read_object(const std::string& path) {
    try {
        return read_file(path, kObjectFileLimit);
    } catch (const OsError& error) {
        throw ElfError(error);
    }
}

// The artifact's object: the bytes it carries, or else the file's, read into `storage`.
std::span<const std::uint8_t> object_of(const KernelArtifact& artifact, Bytes& storage) {
    if (artifact.object_bytes) return *artifact.object_bytes;
    storage = read_object(artifact.object);
    return storage;
}

}  // namespace

std::string exit_status_text(int wait_status) {
    if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
    // waitpid reports only ended children here, so anything else was ended by a signal.
    const int signal = WTERMSIG(wait_status);
    const char* abbreviation = sigabbrev_np(signal);
    std::string text = abbreviation != nullptr ? fmt::format("signal: {} (SIG{})", signal, abbreviation)
                                               : fmt::format("signal: {}", signal);
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
}

void run(const ToolCommand& command, std::string_view name) {
    std::fflush(nullptr);
    const int status = wait_for(spawn(command));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    throw ElfError::tool(fmt::format("{} exited with {}", name, exit_status_text(status)));
}

Toolchain Toolchain::from_sdk(std::string sdk) {
    const std::string bin = join(sdk, "bin");
    return Toolchain{join(bin, "kelc"), join(bin, "kel-objdump"), std::string(memory_map::kTarget)};
}

KernelArtifact Toolchain::compile(std::string source, std::string output_dir, std::string_view name,
                                  std::span<const std::string> flags) const {
    VQU_LOG_INFO(kLogTarget, "compiling kernel", log::display("source", display_lossy(source)),
                 log::text("name", name), log::display("target", target));

    std::error_code error;
    std::filesystem::create_directories(output_dir, error);
    if (error) throw_os(error.value());

    const std::string stem(name);
    KernelArtifact artifact{join(output_dir, stem + ".gp"), join(output_dir, stem + ".o"),
                            join(output_dir, stem + ".json")};

    ToolCommand compiler{kelc, {"--target", target, "-O2"}};
    compiler.arguments.insert(compiler.arguments.end(), flags.begin(), flags.end());
    compiler.arguments.insert(compiler.arguments.end(), {std::move(source), "-o", artifact.gp});
    run(compiler, "kelc");

    run_into(ToolCommand{kel_objdump, {"extract", target, artifact.gp}}, artifact.object, "kel-objdump extract");
    run_into(ToolCommand{kel_objdump, {"metadata", target, artifact.gp}}, artifact.metadata,
             "kel-objdump metadata");

    artifact.object_bytes = read_object(artifact.object);
    artifact.inspect();
    VQU_LOG_INFO(kLogTarget, "kernel artifact created", log::display("object", display_lossy(artifact.object)),
                 log::display("metadata", display_lossy(artifact.metadata)));
    return artifact;
}

ObjectSummary KernelArtifact::inspect() const {
    Bytes storage;
    return inspect_object(object_of(*this, storage));
}

Digest KernelArtifact::digest() const {
    Bytes storage;
    return sha256(object_of(*this, storage));
}

}  // namespace vqu::elf
