# Installation and packaging: what `cmake --install` puts under a prefix, the CMake package
# (find_package(ZOTComDrvMQss)), the pkg-config files and the Debian package (cpack -G DEB).
# Included at the end of the top-level CMakeLists.txt, once every target exists.
#
# Installed layout (GNUInstallDirs):
#   bin/zotcom
#   (lib is lib/<triplet> under the prefix /usr on Debian, as for the packages)
#   lib/libZOTComDrvMQss.so                  the module; hosts load it by this file name
#   lib/libmqm.so                            the MQI; hosts link it by this name
#   lib/libZOTComServices.so.<v> ...         the four framework libraries, with SONAMEs
#   include/ZOTComDrvMQss/platform/*.h       the MQI (C: cmqc.h, cmqxc.h) and framework declarations
#   include/ZOTComDrvMQss/driver/*.h         the module's entry point (ZOTComDrvMQssEntry.h)
#   include/ZOTComDrvMQss/thrmsg/*.h         the module's thread message
#   lib/cmake/ZOTComDrvMQss/                 the CMake package
#   lib/pkgconfig/zotcom-framework.pc, zotcom-mqi.pc
# Every run path is relative ($ORIGIN), so the installed tree can be moved or unpacked anywhere.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZOT_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/ZOTComDrvMQss)
set(ZOT_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZOTComDrvMQss)
set(ZOT_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The framework libraries are linked by name at build time (by the module and by every host),
# so they carry an ABI version in their SONAME; raise it when a class layout or a virtual table
# changes. libmqm.so and the module keep the bare names hosts link and load them by.
set(ZOT_FRAMEWORK_SOVERSION 0)
set(ZOT_FRAMEWORK_LIBRARIES QR7GROUP ZOTComServices ZOTSysMultiThreading ZOTSysMainThreadMQ)

# Relative paths between the installed folders, for run paths and pkg-config prefixes.
file(RELATIVE_PATH ZOT_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH ZOT_PKGCONFIG_TO_PREFIX
  ${CMAKE_INSTALL_PREFIX}/${ZOT_INSTALL_PKGCONFIGDIR} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" ZOT_PKGCONFIG_TO_PREFIX "${ZOT_PKGCONFIG_TO_PREFIX}")

# Include directories given as source paths are what the build tree uses; an installed
# consumer finds the same headers under include/ZOTComDrvMQss.
function(zot_install_interface_includes target)
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  if(NOT dirs)
    return()
  endif()
  set(wrapped "")
  foreach(dir IN LISTS dirs)
    if(dir MATCHES "^\\$<")
      list(APPEND wrapped "${dir}")
    else()
      list(APPEND wrapped "$<BUILD_INTERFACE:${dir}>")
    endif()
  endforeach()
  list(APPEND wrapped "$<INSTALL_INTERFACE:${ZOT_INSTALL_INCLUDEDIR}>")
  list(REMOVE_DUPLICATES wrapped)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${wrapped}")
endfunction()

# What a host links for the framework: the four libraries at once.
add_library(zot_framework INTERFACE)
target_link_libraries(zot_framework INTERFACE ${ZOT_FRAMEWORK_LIBRARIES})

set_target_properties(zot_platform PROPERTIES EXPORT_NAME platform)
set_target_properties(zot_framework PROPERTIES EXPORT_NAME framework)
zot_install_interface_includes(zot_platform)
set(ZOT_EXPORTED_TARGETS zot_platform zot_framework)

foreach(lib IN LISTS ZOT_FRAMEWORK_LIBRARIES)
  set_target_properties(${lib} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${ZOT_FRAMEWORK_SOVERSION}
    INSTALL_RPATH "\$ORIGIN")
  zot_install_interface_includes(${lib})
  list(APPEND ZOT_EXPORTED_TARGETS ${lib})
endforeach()

foreach(lib mqm ZOTComDrvMQss)
  if(TARGET ${lib})
    set_target_properties(${lib} PROPERTIES INSTALL_RPATH "\$ORIGIN")
    zot_install_interface_includes(${lib})
    list(APPEND ZOT_EXPORTED_TARGETS ${lib})
  endif()
endforeach()
# MQ programs include <cmqc.h> and <cmqxc.h> by those names.
target_include_directories(mqm INTERFACE $<INSTALL_INTERFACE:${ZOT_INSTALL_INCLUDEDIR}/platform>)

if(TARGET zotcom)
  set_target_properties(zotcom PROPERTIES INSTALL_RPATH "\$ORIGIN/${ZOT_BIN_TO_LIB}")
  # zotcom looks for the module beside itself, then in the library folder next to its own.
  target_compile_definitions(zotcom PRIVATE ZOTCOM_MODULE_DIR_FROM_BIN="${ZOT_BIN_TO_LIB}")
  list(APPEND ZOT_EXPORTED_TARGETS zotcom)
endif()

# The same names as the installed package, for code built inside this tree (examples/).
foreach(target IN LISTS ZOT_EXPORTED_TARGETS)
  get_target_property(name ${target} EXPORT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    add_executable(ZOTComDrvMQss::${name} ALIAS ${target})
  else()
    add_library(ZOTComDrvMQss::${name} ALIAS ${target})
  endif()
endforeach()

# Three components, the Debian packages of the same names (below): the libraries a host runs
# with, what it is built with, and the command-line host.
set(ZOT_DEB_LIB libzotcomdrvmqss${ZOT_FRAMEWORK_SOVERSION})
set(ZOT_DEB_DEV libzotcomdrvmqss-dev)
set(ZOT_DEB_TOOL zotcom)
set(ZOT_LIBRARY_TARGETS ${ZOT_EXPORTED_TARGETS})
list(REMOVE_ITEM ZOT_LIBRARY_TARGETS zotcom)
install(TARGETS ${ZOT_LIBRARY_TARGETS}
  EXPORT ZOTComDrvMQssTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${ZOT_DEB_LIB}
    NAMELINK_COMPONENT ${ZOT_DEB_DEV}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${ZOT_DEB_DEV})
if(TARGET zotcom)
  install(TARGETS zotcom EXPORT ZOTComDrvMQssTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${ZOT_DEB_TOOL})
endif()

# What a host is built with: the platform declarations, the module's entry point (not the
# connection class, whose members are the module's own business) and the thread message.
file(GLOB ZOT_PUBLIC_PLATFORM_HEADERS ${PROJECT_SOURCE_DIR}/platform/*.h)
install(FILES ${ZOT_PUBLIC_PLATFORM_HEADERS} DESTINATION ${ZOT_INSTALL_INCLUDEDIR}/platform
  COMPONENT ${ZOT_DEB_DEV})
install(FILES
  ${PROJECT_SOURCE_DIR}/driver/ZOTComDrvMQssEntry.h
  ${PROJECT_SOURCE_DIR}/driver/ZOTComDrvMQssExport.h
  DESTINATION ${ZOT_INSTALL_INCLUDEDIR}/driver COMPONENT ${ZOT_DEB_DEV})
install(FILES ${PROJECT_SOURCE_DIR}/thrmsg/ZOTCommThrMessage.h
  DESTINATION ${ZOT_INSTALL_INCLUDEDIR}/thrmsg COMPONENT ${ZOT_DEB_DEV})

install(EXPORT ZOTComDrvMQssTargets
  NAMESPACE ZOTComDrvMQss::
  DESTINATION ${ZOT_INSTALL_CMAKEDIR} COMPONENT ${ZOT_DEB_DEV})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ZOTComDrvMQssConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ZOTComDrvMQssConfig.cmake
  INSTALL_DESTINATION ${ZOT_INSTALL_CMAKEDIR})
# Before 1.0 a minor release may change the ABI: only the same major.minor is compatible.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ZOTComDrvMQssConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/ZOTComDrvMQssConfig.cmake
  ${PROJECT_BINARY_DIR}/ZOTComDrvMQssConfigVersion.cmake
  DESTINATION ${ZOT_INSTALL_CMAKEDIR} COMPONENT ${ZOT_DEB_DEV})

foreach(pc zotcom-framework zotcom-mqi)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/pkgconfig/${pc}.pc.in
    ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc DESTINATION ${ZOT_INSTALL_PKGCONFIGDIR}
    COMPONENT ${ZOT_DEB_DEV})
endforeach()

# Each package's documentation folder holds its copyright file and the changelog, compressed
# as Debian keeps them; zotcom's man page, where help2man made one (tools/zotcom/CMakeLists.txt),
# is compressed too.
find_program(ZOT_GZIP gzip)
set(ZOT_DOC_BUILD ${PROJECT_BINARY_DIR}/share/doc-build)
add_custom_command(
  OUTPUT ${ZOT_DOC_BUILD}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZOT_DOC_BUILD}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${ZOT_DOC_BUILD}/changelog
  COMMAND ${ZOT_GZIP} -9nf ${ZOT_DOC_BUILD}/changelog
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  VERBATIM)
set(ZOT_DOC_OUTPUTS ${ZOT_DOC_BUILD}/changelog.gz)
if(TARGET zotcom_man)
  add_custom_command(
    OUTPUT ${ZOT_DOC_BUILD}/zotcom.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZOT_DOC_BUILD}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_BINARY_DIR}/share/man/man1/zotcom.1 ${ZOT_DOC_BUILD}/zotcom.1
    COMMAND ${ZOT_GZIP} -9nf ${ZOT_DOC_BUILD}/zotcom.1
    DEPENDS zotcom_man ${PROJECT_BINARY_DIR}/share/man/man1/zotcom.1
    VERBATIM)
  list(APPEND ZOT_DOC_OUTPUTS ${ZOT_DOC_BUILD}/zotcom.1.gz)
  install(FILES ${ZOT_DOC_BUILD}/zotcom.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT ${ZOT_DEB_TOOL})
endif()
add_custom_target(zot_doc_files ALL DEPENDS ${ZOT_DOC_OUTPUTS})
foreach(component IN ITEMS ${ZOT_DEB_LIB} ${ZOT_DEB_DEV} ${ZOT_DEB_TOOL})
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${ZOT_DOC_BUILD}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${component} COMPONENT ${component})
endforeach()

# The Debian packages, one per component: configure with -DCMAKE_INSTALL_PREFIX=/usr so that the
# libraries go to the multiarch folder (lib/<triplet>, as GNUInstallDirs picks it under /usr).
# Dependencies are what dpkg-shlibdeps finds the binaries need (the libraries of this project
# are found in the build tree), and the project's own packages at this version.
if(NOT CMAKE_INSTALL_LIBDIR MATCHES "/" AND CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
  message(STATUS "the Debian packages put the libraries in ${CMAKE_INSTALL_LIBDIR}, not a multiarch folder")
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zotcomdrvmqss)
set(CPACK_PACKAGE_VENDOR "ZOTComDrvMQss developers")
set(ZOT_PACKAGE_CONTACT "ZOTComDrvMQss developers <zotcomdrvmqss@example.org>" CACHE STRING
  "Maintainer of the Debian packages")
set(CPACK_PACKAGE_CONTACT "${ZOT_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${ZOT_DEB_LIB} ${ZOT_DEB_DEV})
if(TARGET zotcom)
  list(APPEND CPACK_COMPONENTS_ALL ${ZOT_DEB_TOOL})
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(CPACK_STRIP_FILES ON)
set(ZOT_DEB_EXACT "(= ${PROJECT_VERSION})")
foreach(component IN ITEMS ${ZOT_DEB_LIB} ${ZOT_DEB_DEV} ${ZOT_DEB_TOOL})
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${component})
endforeach()
string(TOUPPER ${ZOT_DEB_LIB} ZOT_LIB_UPPER)
string(TOUPPER ${ZOT_DEB_DEV} ZOT_DEV_UPPER)
string(TOUPPER ${ZOT_DEB_TOOL} ZOT_TOOL_UPPER)
set(CPACK_DEBIAN_${ZOT_LIB_UPPER}_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_${ZOT_DEV_UPPER}_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_${ZOT_TOOL_UPPER}_PACKAGE_SECTION net)
set(CPACK_DEBIAN_${ZOT_DEV_UPPER}_PACKAGE_DEPENDS "${ZOT_DEB_LIB} ${ZOT_DEB_EXACT}")
set(CPACK_DEBIAN_${ZOT_TOOL_UPPER}_PACKAGE_DEPENDS "${ZOT_DEB_LIB} ${ZOT_DEB_EXACT}")
# The first line is the summary; CPack indents the rest, lines of at most 80 characters.
set(CPACK_COMPONENT_${ZOT_LIB_UPPER}_DESCRIPTION
  "ZOTComDrvMQss communication driver, MQI and host framework libraries
The driver module libZOTComDrvMQss.so, which a host framework loads to carry
its messages over MQ queues; the MQI library libmqm.so with its queue manager
(in-process, SQLite and PostgreSQL stores); the four host framework libraries.")
set(CPACK_COMPONENT_${ZOT_DEV_UPPER}_DESCRIPTION
  "ZOTComDrvMQss communication driver - development files
The headers a host is built with (the MQI and framework declarations, the
module's entry point), the CMake package and the pkg-config files.")
set(CPACK_COMPONENT_${ZOT_TOOL_UPPER}_DESCRIPTION
  "command-line host of the ZOTComDrvMQss communication driver
zotcom sends, receives and listens for messages through the driver, and
administers the queue managers and queues of its queue manager.")
# The framework libraries' shlibs entries, and ldconfig run by a trigger as Debian does it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_${ZOT_LIB_UPPER}_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
