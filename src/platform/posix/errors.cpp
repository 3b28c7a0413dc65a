/*
 * Turns an errno value into text through the standard system category.
 */
#include "platform/errors.h"

std::string os_error_text(int err) { return std::system_category().message(err); }
