// Errors as values. An Error is the message of what failed plus the contexts
// that callers added on its way out; Result<T> carries either a value or one.
// Nothing here throws. Values are not shared between threads by the type itself.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zu {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // What failed, as first reported.
  const std::string& message() const noexcept;
  // The outermost text: the last context added, or the message.
  const std::string& outer() const noexcept;
  // The message followed by the contexts, innermost first.
  const std::vector<std::string>& chain() const noexcept { return chain_; }

  Error& context(std::string text) & {
    chain_.push_back(std::move(text));
    return *this;
  }
  Error&& context(std::string text) && {
    chain_.push_back(std::move(text));
    return std::move(*this);
  }

  // The whole chain, outermost first, joined by ": ".
  std::string text() const;

  // The system's error number behind the failure, when there is one (else 0),
  // for callers that map it to texts of their own.
  int os_error() const noexcept { return os_error_; }
  Error& set_os_error(int err) & {
    os_error_ = err;
    return *this;
  }
  Error&& set_os_error(int err) && {
    os_error_ = err;
    return std::move(*this);
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
  int os_error_ = 0;
};

template <class T = void>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// Adds a context to the error of a result, if it holds one.
template <class T>
Result<T> with_context(Result<T> result, std::string text) {
  if (!result) result.error().context(std::move(text));
  return result;
}

// g++ 12's std::expected lacks and_then/transform; these stand in for them.
template <class T, class F>
auto and_then(Result<T> result, F&& f) -> std::invoke_result_t<F, T&&> {
  if (!result) return std::unexpected(std::move(result).error());
  return std::forward<F>(f)(std::move(*result));
}
template <class F>
auto and_then(Status result, F&& f) -> std::invoke_result_t<F> {
  if (!result) return std::unexpected(std::move(result).error());
  return std::forward<F>(f)();
}
template <class T, class F>
auto transform(Result<T> result, F&& f) -> Result<std::invoke_result_t<F, T&&>> {
  if (!result) return std::unexpected(std::move(result).error());
  if constexpr (std::is_void_v<std::invoke_result_t<F, T&&>>) {
    std::forward<F>(f)(std::move(*result));
    return {};
  } else {
    return std::forward<F>(f)(std::move(*result));
  }
}

// Stops the program for a broken precondition that no caller can reach.
[[noreturn]] void fatal(std::string_view text) noexcept;

namespace detail {
template <class R>
decltype(auto) try_value(R& r) {
  if constexpr (std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
    return;
  } else {
    return std::move(*r);
  }
}
}  // namespace detail

}  // namespace zu

// Unwraps a Result in an expression, or returns its error from the enclosing
// function (which must itself return a Result).
#define ZU_TRY(...)                                                       \
  ({                                                                      \
    auto&& zu_try_result_ = (__VA_ARGS__);                                \
    if (!zu_try_result_) return ::std::unexpected(::std::move(zu_try_result_).error()); \
    ::zu::detail::try_value(zu_try_result_);                              \
  })

// As ZU_TRY, adding a context to the error on the way out.
#define ZU_TRY_CTX(ctx, ...)                                              \
  ({                                                                      \
    auto&& zu_try_result_ = (__VA_ARGS__);                                \
    if (!zu_try_result_)                                                  \
      return ::std::unexpected(::std::move(zu_try_result_).error().context(ctx)); \
    ::zu::detail::try_value(zu_try_result_);                              \
  })
