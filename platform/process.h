// Child processes, the command interpreter, thread ids, sleeping and the
// monotonic clock. Children never inherit descriptors beyond the three
// standard streams: files and sockets a script holds open stay private to
// vok, and the child's standard streams are the process's own unless they
// are reserved for a web server (reserve_standard_streams).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Status of a command run through the interpreter: the interpreter's exit
// status, 128 + the signal number when a signal ended it, or -1 when the
// interpreter could not be run.
inline constexpr int kCommandNotRun = -1;

// Standard input and output carry a web server's requests and answers
// (CGI, FastCGI on the standard streams): from this call on no child
// shares them. A child then reads its standard input from the null device
// and writes its standard output to the process's standard error, unless
// the call that starts it captures that output itself.
void reserve_standard_streams();
// Whether reserve_standard_streams was called.
bool standard_streams_reserved();

// Runs the command through the system's command interpreter and waits for
// it.
int run_command(std::string_view command);

struct CapturedCommand {
    int status;          // as for run_command
    std::string output;  // everything the command wrote, unchanged
};

// Runs the command through the interpreter with its standard output (and,
// with merge_errors, its standard error as well) read through a pipe until
// the command closes it, then waits for it. Nothing when the interpreter
// cannot be started.
std::optional<CapturedCommand> capture_command(std::string_view command, bool merge_errors);

// The words of a command line: blanks separate words outside double
// quotes; a double quote opens or closes a quoted part; backslashes are
// literal except before a double quote, where each pair stands for one
// backslash and an odd one makes the quote literal.
std::vector<std::string> split_command_line(std::string_view line);

// A child process started from a command line without an interpreter.
// Releasing the object never stops the child; a child nobody waited for
// is still collected when it ends, so it does not linger as a zombie.
class ChildProcess {
public:
    // Starts the program named by the first word of the command line,
    // looked up on the search path, with the other words as arguments.
    // Nothing when it cannot be started.
    static std::optional<ChildProcess> start(std::string_view command_line);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // The system's process id.
    uint32_t id() const { return id_; }
    // True while the child has not ended (does not block).
    bool running();
    // Waits until the child ends; its exit code, or 128 + the signal
    // number when a signal ended it.
    uint32_t wait();
    // Waits at most `milliseconds` for the child to end; true when it has.
    bool wait_for(int64_t milliseconds);
    // Ends the child at once. The child cannot choose to ignore it.
    void terminate();

private:
    explicit ChildProcess(uint32_t id) : id_(id) {}
    // Collects the child's status if it has ended (blocking when asked).
    bool collect(bool block);

    uint32_t id_ = 0;
    bool ended_ = false;
    uint32_t exit_code_ = 0;
};

// The system's id of the calling thread.
int64_t current_thread_id();

// Bytes of native stack left below the caller's frame on the calling
// thread, or nothing when the system cannot tell.
std::optional<size_t> stack_room();

// Suspends the calling thread; nothing for 0 or less.
void sleep_milliseconds(int64_t milliseconds);

// Milliseconds of a clock that only moves forward, from an arbitrary start.
int64_t tick_milliseconds();

}  // namespace platform
