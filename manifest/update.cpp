// The update facility's configuration; alone in its file, see manifest.h.
#include "manifest/manifest.h"

namespace taruss {

namespace manifest {

// A package manager updates an installation it made: that program looks for
// no updates of its own.
#ifdef TARUSS_PACKAGE_MANAGED
constexpr std::string_view update_manifest_url = "";
#else
constexpr std::string_view update_manifest_url = TARUSS_CFG_UPDATE_URL;
#endif

const UpdateConfig update{
    .manifest_url = update_manifest_url,
    .pubkey = TARUSS_CFG_UPDATE_PUBKEY,
    .installer_kind = TARUSS_CFG_INSTALLER_KIND,
    .os = TARUSS_CFG_UPDATE_OS,
    .arch = "x86_64",
    .test_ca_file = TARUSS_TESTING ? TARUSS_CFG_TEST_CA_FILE : "",
};

}  // namespace manifest

}  // namespace taruss
