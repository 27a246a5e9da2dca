# What `cmake --install` puts under the prefix, and the Debian package CPack
# builds of the same:
#   include/komalloc/   the public headers, and the example containers'
#                       headers (orvik_vector.hpp, orvik_list.hpp)
#   lib/x86_64-linux-gnu/  (on Debian and its derivatives, lib/ elsewhere)
#                       libkomalloc.so with a versioned soname, libkomalloc.a,
#                       the malloc replacement libkomalloc-malloc.so, the
#                       pkg-config files and the CMake package (komalloc::
#                       imported targets)
#   bin/komalloc-run    runs any program on the replacement
#   share/doc/komalloc/copyright  the licence

# The soname carries the major version: a program built against 0.x loads
# any later 0.x, and a change that breaks the interface raises the major.
set_target_properties(alloc_lib PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  EXPORT_NAME komalloc)
set_target_properties(alloc_static PROPERTIES EXPORT_NAME komalloc_static)
# The replacement is preloaded by its plain name, libkomalloc-malloc.so, or
# linked first; it has the same soname scheme, so that a program linked with
# it keeps working across compatible upgrades.
if(TARGET malloc_lib)
  set_target_properties(malloc_lib PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    EXPORT_NAME malloc)
endif()

if(NOT KO_INSTALL)
  return()
endif()

# Debian keeps libraries in the multiarch directory, lib/<tuple>, which its
# dynamic linker, pkg-config and CMake search under /usr and /usr/local
# alike; it is the default there under any prefix, so that an install and
# the package agree. CMAKE_INSTALL_LIBDIR given when configuring wins.
if(NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR} AND CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH
    "Object code libraries (lib/${CMAKE_LIBRARY_ARCHITECTURE}, the multiarch directory)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ko_header_dir ${CMAKE_INSTALL_INCLUDEDIR}/komalloc)
set(ko_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/komalloc)
set(ko_pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Every imported target carries the headers' directory, the replacement's
# too: it exports the library's own families beside malloc's.
install(TARGETS alloc_lib alloc_static EXPORT komalloc_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${ko_header_dir})
install(FILES
  ${PROJECT_SOURCE_DIR}/include/komalloc.h
  ${PROJECT_SOURCE_DIR}/include/mspace.h
  ${PROJECT_SOURCE_DIR}/include/orvik_cont.h
  ${PROJECT_SOURCE_DIR}/examples/orvik_vector.hpp
  ${PROJECT_SOURCE_DIR}/examples/orvik_list.hpp
  DESTINATION ${ko_header_dir})

if(TARGET malloc_lib)
  install(TARGETS malloc_lib EXPORT komalloc_targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${ko_header_dir})
endif()

# The licence, where Debian wants a package's: /usr/share/doc/komalloc/copyright.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)

# The wrapper as installed looks for the library only in the installed
# library directory, named relative to its own so that the prefix can move.
set(ko_run_source ${PROJECT_SOURCE_DIR}/tools/komalloc-run)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ko_run_source})
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  set(ko_run_libdir "${CMAKE_INSTALL_FULL_LIBDIR}")
else()
  file(RELATIVE_PATH ko_run_libdir /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
endif()
file(READ ${ko_run_source} ko_run_text)
string(REPLACE "\ninstalled_libdir=\n" "\ninstalled_libdir='${ko_run_libdir}'\n" ko_run_text "${ko_run_text}")
string(REPLACE "\nversion=\n" "\nversion='${PROJECT_VERSION}'\n" ko_run_text "${ko_run_text}")
foreach(line installed_libdir version)
  if(NOT ko_run_text MATCHES "\n${line}='")
    message(FATAL_ERROR "tools/komalloc-run lost its ${line}= line")
  endif()
endforeach()
file(WRITE ${PROJECT_BINARY_DIR}/install/komalloc-run "${ko_run_text}")
install(PROGRAMS ${PROJECT_BINARY_DIR}/install/komalloc-run DESTINATION ${CMAKE_INSTALL_BINDIR})

# CMake package: find_package(komalloc) gives komalloc::komalloc (shared),
# komalloc::komalloc_static and, when built, komalloc::malloc.
install(EXPORT komalloc_targets
  NAMESPACE komalloc::
  FILE komallocTargets.cmake
  DESTINATION ${ko_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/komallocConfig.cmake.in
  ${PROJECT_BINARY_DIR}/install/komallocConfig.cmake
  INSTALL_DESTINATION ${ko_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/install/komallocConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/install/komallocConfig.cmake
  ${PROJECT_BINARY_DIR}/install/komallocConfigVersion.cmake
  DESTINATION ${ko_cmake_dir})

# pkg-config files name absolute directories, so they are written when the
# prefix is finally known: at install time, which also serves CPack's
# staging install under /usr and an install into any --prefix.
foreach(dir IN ITEMS LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(ko_pc_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(ko_pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(ko_pc_files komalloc)
if(TARGET malloc_lib)
  list(APPEND ko_pc_files komalloc-malloc)
endif()
set(KO_PREFIX "@KO_PREFIX@")  # kept for the install-time step
foreach(pc IN LISTS ko_pc_files)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/install/${pc}.pc.in @ONLY)
  install(CODE "
    set(ko_pc_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ko_pkgconfig_dir}\")
    if(IS_ABSOLUTE \"${ko_pkgconfig_dir}\")
      set(ko_pc_dir \"\$ENV{DESTDIR}${ko_pkgconfig_dir}\")
    endif()
    file(READ \"${PROJECT_BINARY_DIR}/install/${pc}.pc.in\" ko_pc_text)
    string(REPLACE \"@KO_PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" ko_pc_text \"\${ko_pc_text}\")
    message(STATUS \"Installing: \${ko_pc_dir}/${pc}.pc\")
    file(MAKE_DIRECTORY \"\${ko_pc_dir}\")
    file(WRITE \"\${ko_pc_dir}/${pc}.pc\" \"\${ko_pc_text}\")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${ko_pc_dir}/${pc}.pc\")
  ")
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
