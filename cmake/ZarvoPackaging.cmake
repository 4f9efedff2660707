# `make package` (cpack) makes the Debian package from the install rules: the same tree under
# /usr, plus the marker that tells the launcher the package manager owns the install (it then
# refuses to update itself). The self-update's own release package is made from the same install
# rules by tools/make-launcher-release.sh. Dependencies are named from the libraries the program
# links (dpkg-shlibdeps).
include_guard(GLOBAL)

# Debian sorts "~" before everything: a pre-release "0.3.0-rc.1" becomes "0.3.0~rc.1".
string(REPLACE "-" "~" _zarvo_debian_version "${ZARVO_VERSION}")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "zarvo-launcher")
set(CPACK_PACKAGE_VERSION "${_zarvo_debian_version}")
set(CPACK_PACKAGE_VENDOR "zarvo")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Zarvo Online launcher and patcher")
set(CPACK_PACKAGE_DESCRIPTION
  "The desktop launcher of the web game Zarvo Online: it keeps the game's content up to date,\nverifies and repairs it, and starts the game in a window of its own.")
set(CPACK_PACKAGE_CONTACT "Zarvo Online <launcher@zarvoonline.test>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "games")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${ZARVO_SITE_HOST}")
set(CPACK_INSTALLED_DIRECTORIES
  "${PROJECT_SOURCE_DIR}/launcher/install/system-package;usr/lib/zarvo-launcher")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
include(CPack)
