// Errors raised from code that carries no Python headers. The module's exception
// translator turns them into the quarn_core exception classes and the bare AssertionError.
#pragma once
#include <stdexcept>
#include <string>

namespace quarn {

// Order matches the exception classes as start-up creates them.
enum class ErrorKind {
  Quarn,
  ModelConfig,
  DatasetConfig,
  NotSupported,
  NotFound,
  ValidateStage,
  Quantization,
  BatchSizeNotFound,
  DatasetBatching,
  InsufficientMemory,
};

struct LibraryError : std::runtime_error {
  ErrorKind kind;
  LibraryError(ErrorKind k, const std::string& detail) : std::runtime_error(detail), kind(k) {}
};

[[noreturn]] inline void raise_error(ErrorKind kind, const std::string& detail) {
  throw LibraryError(kind, detail);
}

// A broken internal precondition. Surfaces as AssertionError with no text, and is
// skipped when the interpreter runs with assertions disabled (python -O).
struct AssertionFailure : std::exception {
  const char* what() const noexcept override { return ""; }
};

bool assertions_enabled();
void set_assertions_enabled(bool enabled);

}  // namespace quarn

#define QUARN_ASSERT(cond)                                        \
  do {                                                            \
    if (::quarn::assertions_enabled() && !(cond)) {               \
      throw ::quarn::AssertionFailure();                          \
    }                                                             \
  } while (0)
