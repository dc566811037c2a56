// What the process's locale (as setlocale last set it) says that the C and C++ libraries do not
// ask the host for: the name of its character set and its abbreviated month names. Reads only;
// never fails, never prints.
#pragma once

namespace platform {

// True when the locale's characters are UTF-8.
bool locale_is_utf8();

// The locale's abbreviated name of month `month` (0 for January to 11), as it spells it; "" where
// it names none.
const char* abbreviated_month_name(unsigned month);

}  // namespace platform
