// Linux implementation of child processes, thread ids, sleeping and the
// clock. The command interpreter is /bin/sh -c. Every child is started
// with posix_spawn and closes every descriptor above the standard streams,
// so nothing vok holds open leaks into it.
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <thread>

#include "platform/platform.h"

extern char** environ;

namespace platform {

namespace {

constexpr const char* kShell = "/bin/sh";
// Bytes read from a capture pipe at a time.
constexpr size_t kReadBlock = 8192;
// Longest pause between two looks at a child that is being waited for
// with a time limit.
constexpr int64_t kPollCeiling = 50;

// The exit code of a wait status: the code the child passed to exit, or
// 128 + the signal that ended it, as shells report it.
int status_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return kCommandNotRun;
}

// Waits for a specific child, retrying after signals. False when the
// child cannot be waited for (it was collected elsewhere).
bool wait_child(pid_t pid, int& status) {
    for (;;) {
        if (waitpid(pid, &status, 0) == pid) return true;
        if (errno != EINTR) return false;
    }
}

std::atomic<bool> g_streams_reserved{false};

constexpr const char* kNullDevice = "/dev/null";

// File actions shared by every spawn: the child keeps only its standard
// streams (after the redirections already added), and keeps off the
// reserved ones.
class SpawnActions {
public:
    SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnActions() {
        if (ok_) posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    bool dup_to(int from, int to) {
        if (to == STDOUT_FILENO) output_redirected_ = true;
        return ok_ && posix_spawn_file_actions_adddup2(&actions_, from, to) == 0;
    }
    // Adds the closing of everything above the standard streams; call it
    // after the redirections.
    bool finish() {
        if (!ok_) return false;
        if (g_streams_reserved.load(std::memory_order_relaxed)) {
            if (posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, kNullDevice, O_RDONLY, 0) != 0) return false;
            if (!output_redirected_ && posix_spawn_file_actions_adddup2(&actions_, STDERR_FILENO, STDOUT_FILENO) != 0)
                return false;
        }
        return posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1) == 0;
    }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
    bool ok_ = false;
    bool output_redirected_ = false;
};

// Starts /bin/sh -c command; the process id, or -1.
pid_t spawn_shell(std::string_view command, SpawnActions& actions) {
    if (!actions.finish()) return -1;
    std::string text(command);
    char arg0[] = "sh";
    char arg1[] = "-c";
    char* argv[] = {arg0, arg1, text.data(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, kShell, actions.get(), nullptr, argv, environ) != 0) return -1;
    return pid;
}

// A descriptor closed when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

}  // namespace

void reserve_standard_streams() { g_streams_reserved.store(true, std::memory_order_relaxed); }

bool standard_streams_reserved() { return g_streams_reserved.load(std::memory_order_relaxed); }

int run_command(std::string_view command) {
    SpawnActions actions;
    pid_t pid = spawn_shell(command, actions);
    if (pid < 0) return kCommandNotRun;
    int status;
    if (!wait_child(pid, status)) return kCommandNotRun;
    return status_code(status);
}

std::optional<CapturedCommand> capture_command(std::string_view command, bool merge_errors) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    Descriptor read_end(fds[0]);
    Descriptor write_end(fds[1]);
    SpawnActions actions;
    if (!actions.dup_to(write_end.get(), STDOUT_FILENO)) return std::nullopt;
    if (merge_errors && !actions.dup_to(STDOUT_FILENO, STDERR_FILENO)) return std::nullopt;
    pid_t pid = spawn_shell(command, actions);
    if (pid < 0) return std::nullopt;
    // Only the child may hold the write end now, so the read below ends
    // when the command (and whatever it started) closes its output.
    write_end.reset();

    CapturedCommand result{kCommandNotRun, {}};
    char block[kReadBlock];
    for (;;) {
        ssize_t n = read(read_end.get(), block, sizeof block);
        if (n > 0) {
            result.output.append(block, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    read_end.reset();
    int status;
    if (wait_child(pid, status)) result.status = status_code(status);
    return result;
}

std::vector<std::string> split_command_line(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    bool quoted = false;
    size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (!quoted && (c == ' ' || c == '\t')) {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
            ++i;
            continue;
        }
        in_word = true;
        if (c == '\\') {
            size_t run = 0;
            while (i < line.size() && line[i] == '\\') {
                ++run;
                ++i;
            }
            if (i < line.size() && line[i] == '"') {
                word.append(run / 2, '\\');
                if (run % 2 == 1) {
                    word += '"';
                    ++i;
                }
            } else {
                word.append(run, '\\');
            }
            continue;
        }
        if (c == '"') quoted = !quoted;
        else word += c;
        ++i;
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

std::optional<ChildProcess> ChildProcess::start(std::string_view command_line) {
    std::vector<std::string> words = split_command_line(command_line);
    if (words.empty() || words[0].empty()) return std::nullopt;
    words[0] = native_path(words[0]);
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    SpawnActions actions;
    if (!actions.finish()) return std::nullopt;
    pid_t pid;
    // posix_spawnp reports a program that cannot be found or executed as
    // its result, so such a child never appears.
    if (posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv.data(), environ) != 0) return std::nullopt;
    return ChildProcess(static_cast<uint32_t>(pid));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : id_(other.id_), ended_(other.ended_), exit_code_(other.exit_code_) {
    other.id_ = 0;
    other.ended_ = true;
}

ChildProcess::~ChildProcess() {
    if (ended_ || collect(false)) return;
    // Nobody will wait for this child any more: a detached waiter collects
    // it when it ends. It waits for this one process id only, so it never
    // takes the status another wait is after.
    pid_t pid = static_cast<pid_t>(id_);
    try {
        std::thread([pid] {
            int status;
            wait_child(pid, status);
        }).detach();
    } catch (...) {
        // No thread to spare: the child stays a zombie until vok exits.
    }
}

bool ChildProcess::collect(bool block) {
    if (ended_) return true;
    int status = 0;
    pid_t got;
    do {
        got = waitpid(static_cast<pid_t>(id_), &status, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return false;
    ended_ = true;
    // A child that can no longer be waited for counts as ended with an
    // unknown code.
    exit_code_ = got < 0 ? static_cast<uint32_t>(kCommandNotRun) : static_cast<uint32_t>(status_code(status));
    return true;
}

bool ChildProcess::running() { return !collect(false); }

uint32_t ChildProcess::wait() {
    collect(true);
    return exit_code_;
}

bool ChildProcess::wait_for(int64_t milliseconds) {
    int64_t deadline = tick_milliseconds() + milliseconds;
    int64_t pause = 1;
    while (!collect(false)) {
        int64_t left = deadline - tick_milliseconds();
        if (left <= 0) return false;
        sleep_milliseconds(pause < left ? pause : left);
        if (pause < kPollCeiling) pause *= 2;
    }
    return true;
}

void ChildProcess::terminate() {
    // Only a child not yet collected still owns its process id; once
    // collected the id may belong to someone else.
    if (!ended_) kill(static_cast<pid_t>(id_), SIGKILL);
}

int64_t current_thread_id() { return static_cast<int64_t>(gettid()); }

std::optional<size_t> stack_room() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return std::nullopt;
    void* low = nullptr;
    size_t size = 0;
    int got = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (got != 0 || !low) return std::nullopt;
    // The stack grows down towards `low`.
    const char* here = static_cast<const char*>(__builtin_frame_address(0));
    const char* bottom = static_cast<const char*>(low);
    if (here <= bottom || here > bottom + size) return std::nullopt;
    return static_cast<size_t>(here - bottom);
}

void sleep_milliseconds(int64_t milliseconds) {
    if (milliseconds <= 0) return;
    timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int64_t tick_milliseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace platform
