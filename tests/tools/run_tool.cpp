// Starts the tool with both output streams on pipes and reads them together
// until the tool closes them, so that neither pipe fills while the other
// is drained.
#include "run_tool.h"

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

// Spawns the tool with the caller's arguments, gathers both streams in one poll loop, then reaps
// the process and folds its end into a single number. Order matters: the parent's write ends are
// closed before reading starts, and the child is waited for only once the loop is over. A pipe or
// spawn failure is thrown rather than returned as a ToolRun.
extern char** environ;

namespace tarvo_test {

ToolRun RunTool(const std::vector<std::string>& Arguments) {
    std::vector<std::string> Words{TARVO_TOOL_PATH};
    Words.insert(Words.end(), Arguments.begin(), Arguments.end());
    std::vector<char*> Argv;
    for (auto& W : Words) {
        Argv.push_back(W.data());
    }
    // posix_spawn finds the end of the arguments by this null. The pointers refer into Words,
    // which must not change from here on.
    Argv.push_back(nullptr);

    int OutPipe[2], ErrPipe[2];
    if (pipe(OutPipe) != 0 || pipe(ErrPipe) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, OutPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&Actions, ErrPipe[1], STDERR_FILENO);
    for (int Fd : {OutPipe[0], OutPipe[1], ErrPipe[0], ErrPipe[1]}) {
        posix_spawn_file_actions_addclose(&Actions, Fd);
    }
    pid_t Child = 0;
    int Spawned = posix_spawn(&Child, Argv[0], &Actions, nullptr, Argv.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    // Were these write ends left open here, read would not return 0 after the tool exits and the
    // loop would not end.
    close(OutPipe[1]);
    close(ErrPipe[1]);
    if (Spawned != 0) {
        close(OutPipe[0]);
        close(ErrPipe[0]);
        throw std::runtime_error(std::string("cannot start ") + TARVO_TOOL_PATH);
    }

    ToolRun Run;
    pollfd Fds[2] = {{OutPipe[0], POLLIN, 0}, {ErrPipe[0], POLLIN, 0}};
    std::string* Sinks[2] = {&Run.Out, &Run.Err};
    int Open = 2;
    while (Open > 0) {
        if (poll(Fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (Fds[i].fd < 0 || Fds[i].revents == 0) {
                continue;
            }
            char Buffer[4096];
            ssize_t Read = read(Fds[i].fd, Buffer, sizeof(Buffer));
            if (Read > 0) {
                Sinks[i]->append(Buffer, static_cast<size_t>(Read));
            } else if (Read == 0 || errno != EINTR) {
                close(Fds[i].fd);
                // poll skips negative descriptors, so the finished stream drops out while the
                // other is still read.
                Fds[i].fd = -1;
                --Open;
            }
        }
    }
    int Status = 0;
    while (waitpid(Child, &Status, 0) < 0 && errno == EINTR) {
    }
    // A tool ended by signal 6 gives 128 + 6 = 134.
    Run.ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
    return Run;
}

} // namespace tarvo_test
