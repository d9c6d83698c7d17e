// Texts for system error numbers, and errors composed from a call name and a number.
// Internal: not installed and not exported by the shared library. Besides the library,
// the tool's front end uses it, so that its error lines read like the library's; the
// tool is built with the static library for that.
#ifndef ECHOROUND_PLATFORM_SYS_ERROR_H_
#define ECHOROUND_PLATFORM_SYS_ERROR_H_

#include <string>
#include <string_view>

#include "echoround/echoround.h"

namespace echoround::platform {

// The C library's message for |errnum| with its first letter in lower case
// ("operation not permitted"); "errno N" for a number that has no message.
std::string errnoText(int errnum);

// "|call|: <errnoText(errnum)>", for instance "socket: operation not permitted", with
// |errnum| as its error number; of kind kPermission for EPERM and EACCES, else kSocket.
Error sysError(std::string_view call, int errnum);

}  // namespace echoround::platform

#endif  // ECHOROUND_PLATFORM_SYS_ERROR_H_
