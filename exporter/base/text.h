// Small texts that the exporter's readers and messages share: a quoted text for error
// messages, the system's message for an error number, and the check that a text is UTF-8.
#ifndef ECHOROUND_EXPORTER_BASE_TEXT_H_
#define ECHOROUND_EXPORTER_BASE_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace echoround::exporter {

// |text| in double quotes for a message: "\"eth0\"". A double quote and a backslash get a
// backslash, a newline and a tab are \n and \t, and any other control byte is \xNN, so
// that a text from outside cannot end the quote or put control bytes into a reply or a
// terminal. Other bytes stay as they are.
std::string quoted(std::string_view text);

// |text| with its control bytes escaped as quoted() escapes them, and nothing else
// changed: for a client's text kept to be shown again later.
std::string controlEscaped(std::string_view text);

// The C library's message for |errnum| with its first letter in lower case ("no such file
// or directory"); "errno N" for a number that has no message. Any thread.
std::string errnoText(int errnum);

// True when |text| is well-formed UTF-8 (no overlong form, no surrogate, nothing above
// U+10FFFF). Otherwise false, with |badAt| (when given) set to the offset of the first
// byte that is not.
bool validUTF8(std::string_view text, std::size_t* badAt = nullptr);

// |s| without the spaces and tabs at its ends, as around the items and parameters of an
// HTTP header's list.
std::string_view trimBlanks(std::string_view s);

// True when |a| and |b| are equal but for the case of ASCII letters.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_BASE_TEXT_H_
