// The program's failure kinds and the one place that names any failure.
//
// Every failure the program raises itself derives from PagelarkError and
// carries a short CamelCase kind and a message written for people. Failures
// of the libraries (JSON, YAML, libvips, libcurl, the file system) are named
// by error_kind(), so event lines read "error={kind}: {message}" for all of
// them. Stateless; safe on any thread.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace pagelark {

class PagelarkError : public std::runtime_error {
 public:
  explicit PagelarkError(const std::string& message) : std::runtime_error(message) {}
  // The short CamelCase name shown in event lines.
  virtual const char* kind() const noexcept { return "PagelarkError"; }
};

#define PAGELARK_ERROR_KIND(Name, Base)                          \
  class Name : public Base {                                     \
   public:                                                       \
    using Base::Base;                                            \
    const char* kind() const noexcept override { return #Name; } \
  }

// A resource folder shipped with the program is missing.
PAGELARK_ERROR_KIND(ResourceError, PagelarkError);
// A file could not be read or written; the message names the path.
PAGELARK_ERROR_KIND(FileError, PagelarkError);
// An image could not be decoded, converted or encoded.
PAGELARK_ERROR_KIND(ImageError, PagelarkError);
// A value from outside had a shape the program cannot use.
PAGELARK_ERROR_KIND(ValueError, PagelarkError);

// The kind name of any caught failure: ours, a library's, or the standard
// library's ("FileSystemError", "JSONDecodeError", ...).
std::string error_kind(const std::exception& error);

// The kind name and the message of the failure held by `error`, for code
// that caught with catch (...). Unknown failures read "UnknownError".
std::string error_kind(std::exception_ptr error);
std::string error_message(std::exception_ptr error);

}  // namespace pagelark
