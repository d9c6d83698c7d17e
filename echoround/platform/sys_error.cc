/*
 * Composes error texts from errno values: sysError() puts the call name before the text of
 * errnoText() and picks the kind.
 */
#include "echoround/platform/sys_error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace echoround::platform {

std::string errnoText(int errnum) {
  // strerrordesc_np is thread-safe and, unlike strerror, gives null for an unknown number.
  const char* desc = strerrordesc_np(errnum);
  // Also ensures that text[0] below exists.
  if (desc == nullptr || *desc == '\0') return "errno " + std::to_string(errnum);
  std::string text(desc);
  // The cast matters: tolower() is undefined for negative char values.
  text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error sysError(std::string_view call, int errnum) {
  std::string text(call);
  text += ": ";
  text += errnoText(errnum);
  const bool denied = errnum == EPERM || errnum == EACCES;
  return Error(denied ? ErrorKind::kPermission : ErrorKind::kSocket, std::move(text), errnum);
}

}  // namespace echoround::platform
