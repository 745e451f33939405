// common/os_error.hpp: an operating-system error as the gateway reports it.
// Text form: "No such file or directory (os error 2)".
// Debug form: Os { code: 2, kind: NotFound, message: "No such file or directory" },
// or, for an error raised by the program itself with a kind and a text,
// Custom { kind: InvalidData, error: "stream did not contain valid UTF-8" }.
#pragma once
#include <string>
#include <string_view>

namespace corvanth {

class OsError {
 public:
  // From an errno value.
  static OsError from_errno(int code);
  // An error the program raises itself, with a kind name such as "InvalidData".
  static OsError custom(std::string kind, std::string message);

  int code() const { return code_; }  // 0 for custom errors
  std::string_view kind() const { return kind_; }
  std::string text() const;
  std::string debug() const;

 private:
  int code_ = 0;
  std::string kind_;
  std::string message_;
  bool custom_ = false;
};

// The kind name of an errno value ("NotFound", "PermissionDenied", "AddrInUse", ...).
std::string_view errno_kind(int code);

}  // namespace corvanth
