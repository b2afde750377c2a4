// Standard output is process state, so each case runs in a child with its descriptor 1 set up as
// the case needs, and reports through its exit status which expectation failed first.
#include "vqu/support/standard_output.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace vqu {
namespace {

// Runs `body` in a child; its return value is the child's exit status (0: every check held).
int in_child(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

std::string drain(int fd) {
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

TEST(StandardOutput, WritesWhileNothingHasFailed) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const int status = in_child([&] {
        dup2(pipe_fds[1], STDOUT_FILENO);
        standard_output::claim();
        if (!standard_output::write("one\n") || !standard_output::write("two\n")) return 1;
        standard_output::close();
        return standard_output::error() == 0 ? 0 : 2;
    });
    close(pipe_fds[1]);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(drain(pipe_fds[0]), "one\ntwo\n");
    close(pipe_fds[0]);
}

// After the first failure nothing more is written, even where it would now fit: output with a
// hole in it would look whole.
TEST(StandardOutput, TheFirstFailureIsKeptAndEndsTheWriting) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const int status = in_child([&] {
        const int full = open("/dev/full", O_WRONLY);
        if (full < 0) return 0;
        dup2(full, STDOUT_FILENO);
        if (standard_output::write("lost\n")) return 1;
        if (standard_output::error() != ENOSPC) return 2;
        dup2(pipe_fds[1], STDOUT_FILENO);
        if (standard_output::write("after\n")) return 3;
        standard_output::close();
        return standard_output::error() == ENOSPC ? 0 : 4;
    });
    close(pipe_fds[1]);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(drain(pipe_fds[0]), "");
    close(pipe_fds[0]);
}

// A closed standard output is a failure from the start, and no file opened later takes its
// descriptor (or that of a closed standard error).
TEST(StandardOutput, AClosedOneFailsAndKeepsItsDescriptor) {
    const int status = in_child([] {
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
        standard_output::claim();
        if (standard_output::error() != EBADF) return 1;
        if (standard_output::write("lost\n")) return 2;
        const int fd = open("/dev/null", O_RDONLY);
        return fd > STDERR_FILENO ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace vqu
