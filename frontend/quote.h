// The quoted form of a text, as the option messages and the usage text show values.
#ifndef ECHOROUND_FRONTEND_QUOTE_H_
#define ECHOROUND_FRONTEND_QUOTE_H_

#include <string>
#include <string_view>

namespace echoround::frontend {

// True for a letter, mark, number, punctuation or symbol (Unicode general categories L, M,
// N, P, S; the table is generated from Unicode 15.0.0 data) and for the ASCII blank.
bool isPrint(char32_t c);

// |text| in double quotes. Inside, '"' and '\' get a backslash; alert, backspace, form
// feed, line feed, carriage return, tab and vertical tab are \a \b \f \n \r \t \v; other
// characters below U+0020 and every byte that is not part of valid UTF-8 are \xHH; other
// unprintable characters are \uHHHH, or \UHHHHHHHH above U+FFFF (lower-case hex).
// Printable characters are copied, non-ASCII ones included.
std::string quote(std::string_view text);

}  // namespace echoround::frontend

#endif  // ECHOROUND_FRONTEND_QUOTE_H_
