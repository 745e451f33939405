/*
 * Turns errno values, or a kind and text given by the program, into error values that print in two
 * forms. from_errno names the kind through errno_kind and takes the message from strerror_r;
 * custom stores what it is given and sets custom_, and text() and debug() branch on that flag.
 */
#include "common/os_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/quoted.hpp"

namespace corvanth {

std::string_view errno_kind(int code) {
  switch (code) {
    case ENOENT: return "NotFound";
    case EACCES: case EPERM: return "PermissionDenied";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case EHOSTUNREACH: return "HostUnreachable";
    case ENETUNREACH: return "NetworkUnreachable";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case ENETDOWN: return "NetworkDown";
    case EPIPE: return "BrokenPipe";
    case EEXIST: return "AlreadyExists";
    // EWOULDBLOCK has the same value on Linux, so this case covers it; a second label would not
    // compile.
    case EAGAIN: return "WouldBlock";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EROFS: return "ReadOnlyFilesystem";
    case ELOOP: return "FilesystemLoop";
    case ESTALE: return "StaleNetworkFileHandle";
    case EINVAL: return "InvalidInput";
    case ETIMEDOUT: return "TimedOut";
    case ENOSPC: return "StorageFull";
    case ESPIPE: return "NotSeekable";
    case EDQUOT: return "FilesystemQuotaExceeded";
    case EFBIG: return "FileTooLarge";
    case EBUSY: return "ResourceBusy";
    case ETXTBSY: return "ExecutableFileBusy";
    case EDEADLK: return "Deadlock";
    case EXDEV: return "CrossesDevices";
    case EMLINK: return "TooManyLinks";
    case ENAMETOOLONG: return "InvalidFilename";
    case E2BIG: return "ArgumentListTooLong";
    case EINTR: return "Interrupted";
    case ENOSYS: case EOPNOTSUPP: return "Unsupported";
    case ENOMEM: return "OutOfMemory";
    default: return "Uncategorized";
  }
}

OsError OsError::from_errno(int code) {
  OsError e;
  e.code_ = code;
  e.kind_ = std::string(errno_kind(code));
  char buf[256];
  // GNU strerror_r returns the message pointer; the XSI one an int.
  auto r = strerror_r(code, buf, sizeof buf);
  // The type of r picks the branch, but outside a template the other one is still checked, so both
  // must compile for either type.
  if constexpr (std::is_same_v<decltype(r), char*>) {
    // The GNU function may return a static string and leave buf untouched, so only r is read here.
    e.message_ = r;
  } else {
    e.message_ = r == 0 ? buf : fmt::format("Unknown error {}", code);
  }
  return e;
}

OsError OsError::custom(std::string kind, std::string message) {
  OsError e;
  e.kind_ = std::move(kind);
  e.message_ = std::move(message);
  e.custom_ = true;
  return e;
}

std::string OsError::text() const {
  if (custom_) return message_;
  return fmt::format("{} (os error {})", message_, code_);
}

std::string OsError::debug() const {
  // Doubled braces print as single ones. The message goes through quoted_form, so a quote or line
  // break in it comes out escaped.
  if (custom_) return fmt::format("Custom {{ kind: {}, error: {} }}", kind_, quoted_form(message_));
  return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code_, kind_, quoted_form(message_));
}

}  // namespace corvanth
