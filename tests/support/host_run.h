// A program of the build run as a process, the way a user runs it from a
// shell: its exit status and its standard output and error together. The
// test's own PGM_SIM_BENCH, PGM_INI and PGM_USER_INI are not passed on; the
// run gets only the `environment` entries (VAR=VALUE) a case gives. A run
// still going after `guard_ms` is killed and reported as hung, so that a
// program that waits for ever cannot hang the test.
#pragma once

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace testsupport {

struct HOST_RUN {
    int status = -1;  // exit status; -1 when the run was killed or did not start
    bool hung = false;
    std::string output;  // standard output and error together
};

inline HOST_RUN run_program(const char* program, const std::vector<std::string>& args,
                            const std::vector<std::string>& environment, int guard_ms = 10000)
{
    HOST_RUN run;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (name != "PGM_SIM_BENCH" && name != "PGM_INI" && name != "PGM_USER_INI")
            env.push_back(entry);
    }
    env.insert(env.end(), environment.begin(), environment.end());
    std::vector<char*> envp, argv{const_cast<char*>(program)};
    for (std::string& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::vector<std::string> words = args;
    for (std::string& w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0)
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return run;
    }
    // The output ends when the child is gone; the guard bounds the wait.
    int left = guard_ms;
    char buffer[4096];
    while (left > 0) {
        pollfd p{out[0], POLLIN, 0};
        const int ready = poll(&p, 1, left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            left = 0;
            break;
        }
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        run.output.append(buffer, size_t(n));
    }
    if (left <= 0) {
        run.hung = true;
        kill(pid, SIGKILL);
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!run.hung && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    return run;
}

} // namespace testsupport
