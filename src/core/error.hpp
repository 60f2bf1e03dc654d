// Error values: a message plus, optionally, the inner error it wraps and a code.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kiv {

// The kinds of failure that callers decide on (ban a peer, ask again, count a failure).
// The message tells a person the same; decisions read the code, so rewording a message
// changes no decision. Any other failure is Unspecified.
enum class ErrorCode : uint8_t {
  Unspecified,
  // A block refused by its own rules or by its link to the block before it.
  NilBlock,
  TooManyTxs,
  GenesisHeight,
  GenesisPrevHash,
  GenesisHashMismatch,
  HeightMismatch,
  PrevHashMismatch,
  MerkleRootMismatch,
  BlockHashMismatch,
  HashAboveTarget,
  HashAboveDifficultyBits,
  BlockTxInvalid,
  // A block or a branch the chain store refuses where the chain stands.
  ForkBelowHead,
  FinalityViolation,
  CheckpointViolation,
  BranchGap,
  BranchOnEmptyChain,
  BlockInvalidated,  // a block this node's operator abandoned
  // A search target the miner cannot read.
  InvalidTarget,
  // A step at which a test stopped the chain store, as a crash would.
  StoppedAtStep,
  // A file of this node that could not be read or written (a full or failing disk).
  FileIo,
  // An HTTP request that failed on its way: the name did not resolve, the connection was
  // refused, the server's certificate did not verify, no answer in time; or an answer
  // with a status other than success.
  NameUnresolved,
  ConnectionRefused,
  TlsCertificate,
  TimedOut,
  HttpStatus,
  // A URL the HTTP client cannot use (no http:// or https://, no host, a bad port).
  BadUrl,
  // The hub answers, but on a chain this node does not follow.
  ChainParted,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : msg_(std::move(message)) {}
  // height: the block height the failure is about, -1 when it names none.
  Error(ErrorCode code, std::string message, int64_t height = -1)
      : msg_(std::move(message)), code_(code), height_(height) {}

  // The message is prefix + inner.message(); the inner error stays reachable. The code is
  // the one given (the inner error keeps its own).
  static Error wrap(std::string prefix, Error inner, ErrorCode code = ErrorCode::Unspecified, int64_t height = -1) {
    Error e(code, prefix + inner.msg_, height);
    e.inner_ = std::make_shared<Error>(std::move(inner));
    return e;
  }

  const std::string& message() const { return msg_; }
  ErrorCode code() const { return code_; }
  int64_t height() const { return height_; }
  const Error* cause() const { return inner_.get(); }
  bool contains(std::string_view word) const { return msg_.find(word) != std::string::npos; }

 private:
  std::string msg_;
  ErrorCode code_ = ErrorCode::Unspecified;
  int64_t height_ = -1;
  std::shared_ptr<const Error> inner_;
};

// The outcome of an operation that returns nothing: success (the default) or an Error.
// It has no conversion to bool on purpose: callers say `ok()` or `!ok()`, as with Result.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error err) : err_(std::move(err)) {}

  bool ok() const { return !err_.has_value(); }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// printf-style formatting into a std::string.
std::string strf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vstrf(const char* fmt, va_list ap);

// Error with a printf-style message.
Error errorf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kiv
