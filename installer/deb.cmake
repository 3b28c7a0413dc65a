# The Debian package, with CPack's DEB generator:
#   cmake --build --preset default --target package
# → taruss-idomero_<version>_amd64.deb in the build folder: the program with
# its update check off (src/CMakeLists.txt) in /usr/bin, and under /usr/share
# the launcher entry, the metainfo and the icons (the build's share/ tree),
# the copyright file and the changelog. Depends comes from dpkg-shlibdeps.
#
# lintian (tests/e2e/desktop-package.test.mjs) passes it with no error. The
# warnings kept:
#   no-manual-page: a window program started from the launcher; it takes no
#     options a user would look up.
set(TARUSS_PACKAGE_MAINTAINER "Taruss <info@taruss.hu>" CACHE STRING "Maintainer of the Debian package")

install(DIRECTORY ${TARUSS_SHARE_DIR}/ DESTINATION share)
set(doc share/doc/taruss-idomero)
install(FILES ${CMAKE_SOURCE_DIR}/installer/linux/copyright DESTINATION ${doc})
# A native package's changelog, compressed without a timestamp; dated by
# SOURCE_DATE_EPOCH where that is set, as the metainfo's release is.
string(TIMESTAMP TARUSS_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_SOURCE_DIR}/installer/linux/changelog.in ${CMAKE_BINARY_DIR}/deb/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/deb/changelog.gz
  COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/deb/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/deb/changelog
  VERBATIM)
add_custom_target(taruss-deb-changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/deb/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/deb/changelog.gz DESTINATION ${doc})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME taruss-idomero)
set(CPACK_PACKAGE_VERSION ${TARUSS_VERSION})
set(CPACK_PACKAGE_VENDOR Taruss)
set(CPACK_PACKAGE_CONTACT "${TARUSS_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TARUSS_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://taruss.hu/)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# CPack indents the lines after the synopsis itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Taruss desktop időmérő kliens
Asztali kliens a Taruss időmérő szolgáltatáshoz: bejelentkezés, cég és
feladattípus választása, mérés indítása és leállítása, a legutóbbi mérések
javítása és folytatása, a futó mérés a tálcán, mindig legfelül maradó
„Mini” panel.
.
A csomagot a csomagkezelő frissíti; a program maga nem keres frissítést.")
include(CPack)
