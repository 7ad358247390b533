// One error type and one result type for the whole program.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace velmo_core {

// A failure: an English sentence fit to show the user unchanged, and the SQLite
// extended result code when the failure came from SQLite (0 otherwise).
struct Error {
    std::string message;
    int sqlite_code = 0;

    // SQLite's primary result code: the low byte of the extended code.
    int primary_code() const { return sqlite_code & 0xff; }
    bool is_sqlite() const { return sqlite_code != 0; }

    static Error text(std::string msg) { return Error{std::move(msg), 0}; }
    static Error sqlite(int extended_code, std::string msg) { return Error{std::move(msg), extended_code}; }
};

// A value or an error (an Error unless a subsystem has an error type of its own).
// Moves and copies like the value it holds.
template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const& { assert(!ok()); return std::get<1>(v_); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

// Success with no value, or an error.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E error) : err_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const E& error() const& { assert(failed_); return err_; }
    E&& error() && { assert(failed_); return std::move(err_); }

private:
    E err_;
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace velmo_core

// Returns the error of a failed Result from the enclosing function.
#define VELMO_TRY(expr)                                    \
    do {                                                   \
        auto velmo_try_r_ = (expr);                        \
        if (!velmo_try_r_.ok()) return std::move(velmo_try_r_).error(); \
    } while (0)
