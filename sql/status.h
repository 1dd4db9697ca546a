// How storage operations report: a Status says whether an operation did
// its work and, when it did not, why, in a message for the engine log and
// the caller. "Not found" is not an error: operations that look something
// up return an empty optional for it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vok::sql {

class [[nodiscard]] Status {
public:
    static Status success() { return Status(); }
    static Status failure(std::string message) {
        Status s;
        s.failed_ = true;
        s.message_ = std::move(message);
        return s;
    }

    bool ok() const { return !failed_; }
    const std::string& message() const { return message_; }

private:
    bool failed_ = false;
    std::string message_;
};

// A value, or the Status of the failure that prevented it.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::move(value)) {}
    Result(Status failure) : state_(std::move(failure)) {}

    bool ok() const { return std::holds_alternative<T>(state_); }
    // The failure; a success Status when there is a value.
    Status status() const { return ok() ? Status::success() : std::get<Status>(state_); }
    const std::string& message() const {
        static const std::string none;
        return ok() ? none : std::get<Status>(state_).message();
    }

    T& value() & { return std::get<T>(state_); }
    const T& value() const& { return std::get<T>(state_); }
    T&& value() && { return std::get<T>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

private:
    std::variant<T, Status> state_;
};

}  // namespace vok::sql
