# Installation and packaging. `cmake --install` puts the four programs and their manual pages in
# place, and the template engine as static libraries with their headers and a CMake package, so
# that another program can find_package(pxdkit) and link pxd::tape. Every destination is relative
# to the prefix, so --prefix and DESTDIR decide where it all lands.
#
# Two components: "tools" (programs and manual pages) and "development" (libraries, headers,
# package files). CPack makes one Debian package of each.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PXD_ENGINE_LIBRARIES fopenmkdir pxdvar tape pxdcommands)
set(PXD_PROGRAMS pagemake sitebatch jsshrink jsconcat)
set(PXD_PROGRAM_PAGES man/pagemake.1 man/sitebatch.1 man/jsshrink.1 man/jsconcat.1)
if(TARGET pxd)
  # pxd-serve runs `pxd serve` for pxd, which looks for it in its own folder.
  list(APPEND PXD_PROGRAMS pxd pxd-serve)
  list(APPEND PXD_PROGRAM_PAGES man/pxd.1)
endif()
# Generic module names (tape/, libtape.a) stay out of the system's shared directories.
set(PXD_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/pxdkit)
set(PXD_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR}/pxdkit)
set(PXD_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/pxdkit)

install(TARGETS ${PXD_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
install(FILES ${PXD_PROGRAM_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
install(FILES man/pxd.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5 COMPONENT tools)

# The maintainers, as the project's commits name them: the packages' contact and the copyright
# file's.
set(PXD_CONTACT "Seed 91267899 maintainers <maintainers@users.noreply.c-seed-91267899.example>")
# The copyright file that Debian wants in every package's documentation folder, in its
# machine-readable form, made from LICENSE: the holder from its copyright line, the terms from
# the rest, every line indented and every blank line a lone '.'.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE pxd_license)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)\n" pxd_match "${pxd_license}")
set(pxd_copyright_holder "${CMAKE_MATCH_1}")
string(FIND "${pxd_license}" "${pxd_match}" pxd_at)
string(LENGTH "${pxd_match}" pxd_length)
math(EXPR pxd_at "${pxd_at} + ${pxd_length}")
string(SUBSTRING "${pxd_license}" ${pxd_at} -1 pxd_license_terms)
string(STRIP "${pxd_license_terms}" pxd_license_terms)
string(REPLACE "\n\n" "\n.\n" pxd_license_terms "${pxd_license_terms}")
string(REPLACE "\n" "\n " pxd_license_terms "${pxd_license_terms}")
configure_file(cmake/copyright.in ${PROJECT_BINARY_DIR}/copyright @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/copyright README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT tools)
install(FILES ${PROJECT_BINARY_DIR}/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/pxdkit-dev COMPONENT development)

foreach(lib IN LISTS PXD_ENGINE_LIBRARIES)
  # The modules name the source tree as their include directory; an installed library must name
  # the installed headers instead, which keep the same "module/module.h" spelling.
  set_property(TARGET ${lib} PROPERTY INTERFACE_INCLUDE_DIRECTORIES
               "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>"
               "$<INSTALL_INTERFACE:${PXD_INSTALL_INCLUDEDIR}>")
  if(PXD_SANITIZE)
    # Objects built with the sanitizers link only together with their run-time libraries.
    target_link_options(${lib} INTERFACE
                        "$<INSTALL_INTERFACE:-fsanitize=address,undefined>")
  endif()
  install(DIRECTORY ${lib}/ DESTINATION ${PXD_INSTALL_INCLUDEDIR}/${lib}
          COMPONENT development FILES_MATCHING PATTERN "*.h")
endforeach()

install(TARGETS ${PXD_ENGINE_LIBRARIES} EXPORT pxdkit-targets
        ARCHIVE DESTINATION ${PXD_INSTALL_LIBDIR} COMPONENT development)
install(EXPORT pxdkit-targets NAMESPACE pxd:: FILE pxdkit-targets.cmake
        DESTINATION ${PXD_INSTALL_CMAKEDIR} COMPONENT development)
configure_package_config_file(cmake/pxdkit-config.cmake.in
                              ${PROJECT_BINARY_DIR}/pxdkit-config.cmake
                              INSTALL_DESTINATION ${PXD_INSTALL_CMAKEDIR})
# The engine's interface is young: a program built against 0.3 is promised nothing by 0.4.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/pxdkit-config-version.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/pxdkit-config.cmake
              ${PROJECT_BINARY_DIR}/pxdkit-config-version.cmake
        DESTINATION ${PXD_INSTALL_CMAKEDIR} COMPONENT development)

# `cpack -G DEB` in the build folder (or `cpack --config BUILD/CPackConfig.cmake`): pxdkit with the
# programs and manual pages, pxdkit-dev with the engine library.
set(CPACK_PACKAGE_NAME pxdkit)
set(CPACK_PACKAGE_VENDOR "pxd kit")
set(CPACK_PACKAGE_CONTACT "${PXD_CONTACT}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL tools development)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME pxdkit)
# The first line of a description is the package's synopsis.
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "tool kit for building static web sites from templates
pagemake and sitebatch compose templates into pages, jsshrink minifies
JavaScript and jsconcat bundles it; pxd is the front-end over them all.
With their manual pages and pxd(5), the manual of the template language.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME pxdkit-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "template engine of the pxd kit, as static libraries
The headers, static libraries and CMake package of the engine behind
pagemake and sitebatch: find_package(pxdkit) and link pxd::tape.")
# The programs' dependencies are computed: dpkg-shlibdeps reads the shared libraries they link
# (the C and C++ run-time libraries) and names their packages with the versions the build needs.
# Without it, the same two packages are named without versions.
find_program(PXD_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(PXD_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libc6, libstdc++6")
endif()
# The engine's static libraries hold C++ objects: a program links them only together with the
# C++ standard library's development files, which every libstdc++-N-dev provides.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libstdc++-dev")
include(CPack)
