#include "platform/errors.h"

namespace taruss {

std::string os_error_text(int err) { return std::system_category().message(err); }

}  // namespace taruss
