// Errors as values. `Error` is a message with a chain of causes (outermost
// first); `Result<T, E>` holds either a value or an error, shaped like
// std::expected so that the standard one can replace it, except that an `E`
// converts to a failed result implicitly.
//
// One vocabulary per layer. The decoders fail with a closed set of kinds and
// their fields (DecodeError for a message, and beneath it the readers' own
// kinds: CBOR, CAR, CID, varint and record errors), so that callers can count
// and test them by kind; everything above them fails with an `Error`, wrapped
// with context on the way up. Two shapes differ on purpose: the CBOR scanner,
// which reads every item of every message, answers each step with a bool and
// keeps its CborError until a false asks for it; and a step-by-step helper may
// fail with its Error and the step that failed (the file replacement's
// ReplaceError), for callers that word each step their own way. Two verbs
// turn values into text:
// - `label(x)`: a short fixed token that leaves the process as it is, such as
//   a metric label or a field of an event ("commit", "bad_frame");
// - `describe(x)`: text for people, in a log line or a message, with the
//   details of the value ("end of input", a path, an error and its causes).
// The start-up failure report on standard error is format_error_report's.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kestrelix {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The top-level message, without its causes.
  const std::string& message() const { return message_; }
  // The underlying causes, outermost first.
  const std::vector<std::string>& causes() const { return causes_; }

  // A new error that says `context` and keeps this one (and its causes) as its causes.
  Error wrap(std::string context) && {
    Error outer(std::move(context));
    outer.causes_.reserve(causes_.size() + 1);
    outer.causes_.push_back(std::move(message_));
    for (std::string& c : causes_) outer.causes_.push_back(std::move(c));
    return outer;
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

// The error and its causes on one line, for a log field: "{message}: {cause}: ...".
std::string describe(const Error& error);

// Whether an os_error's text ends with the errno value, as in "(os error 2)".
enum class ErrnoNumber { Omitted, Shown };

// An error that says what the errno value `err` means, in the system's words
// ("No such file or directory"), followed by " (os error 2)" when `number` is
// Shown. An unknown value reads "Unknown error 9999".
Error os_error(int err, ErrnoNumber number = ErrnoNumber::Omitted);

namespace detail {
// Taking the alternative a Result does not hold is a programming fault: it
// stops the process with a message instead of reading memory that is not there.
[[noreturn]] inline void bad_result_access(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}
inline constexpr const char* kValueOfError = "Result::value() on an error";
inline constexpr const char* kErrorOfValue = "Result::error() on a value";
}  // namespace detail

// Marks a value as the error of a Result when T and E could be confused.
template <class E>
struct Unexpected {
  E error;
};
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E = Error>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, std::decay_t<E>>, "T and E must differ");

 public:
  using value_type = T;
  using error_type = E;

  template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Result> &&
                                              !std::is_same_v<std::decay_t<U>, E>,
                                          int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <class G>
  Result(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return *held<0>(detail::kValueOfError); }
  const T& value() const& { return *held<0>(detail::kValueOfError); }
  T&& value() && { return std::move(*held<0>(detail::kValueOfError)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return *held<1>(detail::kErrorOfValue); }
  const E& error() const& { return *held<1>(detail::kErrorOfValue); }
  E&& error() && { return std::move(*held<1>(detail::kErrorOfValue)); }

 private:
  template <std::size_t I>
  auto* held(const char* fault) {
    auto* p = std::get_if<I>(&v_);
    if (p == nullptr) detail::bad_result_access(fault);
    return p;
  }
  template <std::size_t I>
  const auto* held(const char* fault) const {
    const auto* p = std::get_if<I>(&v_);
    if (p == nullptr) detail::bad_result_access(fault);
    return p;
  }

  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  Result(E error) : error_(std::move(error)), failed_(true) {}
  template <class G>
  Result(Unexpected<G> u) : error_(std::move(u.error)), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }

  E& error() & {
    if (!failed_) detail::bad_result_access(detail::kErrorOfValue);
    return error_;
  }
  const E& error() const& {
    if (!failed_) detail::bad_result_access(detail::kErrorOfValue);
    return error_;
  }
  E&& error() && {
    if (!failed_) detail::bad_result_access(detail::kErrorOfValue);
    return std::move(error_);
  }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace kestrelix

// Returns the error of `expr`, a Result, from the enclosing function when it
// holds one; goes on otherwise. The enclosing function returns a Result whose
// error the one of `expr` converts to.
#define KX_TRY(expr)                                 \
  do {                                               \
    auto kx_try_ = (expr);                           \
    if (!kx_try_) return std::move(kx_try_).error(); \
  } while (0)
