# `cpack` in a build tree makes a Debian package of what `cmake --install`
# puts under the prefix, rooted at /usr: the libraries in the multiarch
# directory (install.cmake), the licence as the package's copyright file.
# Build it from a Release tree.
set(CPACK_PACKAGE_NAME komalloc)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "general-purpose memory allocator with separate heaps")
set(CPACK_PACKAGE_DESCRIPTION
  "komalloc is a memory allocator for 64-bit Linux: a C interface to a process-wide heap (komalloc, kofree, ...), to separately created heaps that are destroyed as a whole (create_mspace, mspace_malloc, ...), and a replacement for malloc and operator new that any program can preload (komalloc-run CMD). The package holds the shared and static libraries, the headers, pkg-config files and a CMake package.")
set(CPACK_PACKAGE_CONTACT "komalloc developers")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
# The shlibs file and the ldconfig trigger, so that other packages can
# depend on the soname and the dynamic linker's cache learns of it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
find_program(KO_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KO_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
elseif(TARGET malloc_lib)
  # The replacement also needs the C++ runtime, for operator new's errors.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
endif()
include(CPack)
