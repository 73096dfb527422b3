/*
 * Maps any caught exception to a kind name, and extracts its message, for event lines. The first
 * error_kind checks the program's own PagelarkError first, then library and standard exception
 * types from the most specific to the most general, so a derived type is matched before its base.
 * The exception_ptr overloads rethrow the failure to recover the object, and fall back to
 * "UnknownError" or an empty message when it is not a std::exception.
 */
#include "support/errors.h"

#include <yaml-cpp/exceptions.h>

#include <filesystem>
#include <new>
#include <nlohmann/json.hpp>
#include <regex>
#include <system_error>
#include <typeinfo>

namespace pagelark {

std::string error_kind(const std::exception& error) {
  if (auto* ours = dynamic_cast<const PagelarkError*>(&error)) return ours->kind();
  if (dynamic_cast<const nlohmann::json::parse_error*>(&error)) return "JSONDecodeError";
  if (dynamic_cast<const nlohmann::json::type_error*>(&error)) return "JSONTypeError";
  // json::parse_error and json::type_error derive from json::exception, so this general test must
  // follow them.
  if (dynamic_cast<const nlohmann::json::exception*>(&error)) return "JSONError";
  if (dynamic_cast<const YAML::ParserException*>(&error)) return "YAMLError";
  if (dynamic_cast<const YAML::Exception*>(&error)) return "YAMLError";
  // filesystem_error derives from system_error, and both derive from runtime_error, so each test
  // must come before the broader one.
  if (dynamic_cast<const std::filesystem::filesystem_error*>(&error)) return "FileSystemError";
  if (dynamic_cast<const std::system_error*>(&error)) return "OSError";
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "MemoryError";
  if (dynamic_cast<const std::out_of_range*>(&error)) return "IndexError";
  if (dynamic_cast<const std::invalid_argument*>(&error)) return "ValueError";
  if (dynamic_cast<const std::regex_error*>(&error)) return "RegexError";
  if (dynamic_cast<const std::runtime_error*>(&error)) return "RuntimeError";
  return "Exception";
}

std::string error_kind(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return error_kind(e);
  } catch (...) {
    return "UnknownError";
  }
}

std::string error_message(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "";
  }
}

}  // namespace pagelark
