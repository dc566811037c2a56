/*
 * Looks both facts up with nl_langinfo at each call, keeping no copy.
 */
#include "platform/locale_facts.h"

#include <cstring>

#include <langinfo.h>

namespace platform {

bool locale_is_utf8() { return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0; }

const char* abbreviated_month_name(unsigned month) {
    if (month >= 12) return "";
    // Relies on the ABMON_ constants being consecutive.
    const char* name = nl_langinfo(static_cast<nl_item>(ABMON_1 + static_cast<int>(month)));
    return name != nullptr ? name : "";
}

}  // namespace platform
