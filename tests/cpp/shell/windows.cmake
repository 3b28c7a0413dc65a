# Under wine: the minisign check (the Windows edition's libgcrypt behind the
# same reader) and the manifest and version rules; the rest of the suite is
# the Linux edition's.
set(srcs
  ${dir}/minisign_test.cpp
  ${dir}/update_manifest_test.cpp
  ${dir}/keys.cpp
  ${dir}/keys_wine.cpp)
