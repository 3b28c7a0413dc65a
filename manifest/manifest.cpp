#include "manifest/manifest.h"

#include <algorithm>

namespace taruss {

namespace manifest {

bool command_granted(std::string_view name) {
  return std::ranges::find(granted_commands, name) != std::end(granted_commands);
}

bool facility_op_granted(std::string_view name) {
  return std::ranges::find(granted_facility_ops, name) != std::end(granted_facility_ops);
}

const EmbeddedFile* find_embedded(std::string_view path) {
  for (const auto& f : embedded_files())
    if (f.path == path) return &f;
  return nullptr;
}

}  // namespace manifest

}  // namespace taruss
