#pragma once
// The library's exceptions. Expected failures are answered as values (status records,
// std::optional); these are raised only where a caller must handle the failure.
//
//   velmor::Error (std::runtime_error)
//     ValueError, TypeError, FileNotFoundError, RuntimeError
//       CertificationError (a ValueError): a release check could not be made or its answer read
//       LLMUnavailableError (a RuntimeError): a model request failed; the message says what to do
//     usd::Error lives in velmor/usd and derives from Error as well.
#include <stdexcept>
#include <string>

namespace velmor {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ValueError : public Error {
 public:
  using Error::Error;
};

class TypeError : public Error {
 public:
  using Error::Error;
};

class FileNotFoundError : public Error {
 public:
  using Error::Error;
};

class RuntimeError : public Error {
 public:
  using Error::Error;
};

// A certification check could not be made, or the model's answer could not be read. When the
// answer was not JSON, the parser's refusal is nested in it (std::rethrow_if_nested).
class CertificationError : public ValueError {
 public:
  using ValueError::ValueError;
};

// A language-model request could not be made or answered. The message is for the person: its
// first line says what failed (and mostly where), each further line is guidance indented by
// three blanks.
class LLMUnavailableError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

}  // namespace velmor
