# Installation and packaging: what `cmake --install` puts under a prefix, the CMake package
# (find_package(ZOTComDrvMQss)), the pkg-config files and the Debian package (cpack -G DEB).
# Included at the end of the top-level CMakeLists.txt, once every target exists.
#
# Installed layout (GNUInstallDirs):
#   bin/zotcom
#   lib/libZOTComDrvMQss.so                  the module; hosts load it by this file name
#   lib/libmqm.so                            the MQI; hosts link it by this name
#   lib/libZOTComServices.so.<v> ...         the four framework libraries, with SONAMEs
#   include/ZOTComDrvMQss/platform/*.h       the MQI (C: cmqc.h, cmqxc.h) and framework declarations
#   include/ZOTComDrvMQss/driver/*.h         the module's entry points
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

install(TARGETS ${ZOT_EXPORTED_TARGETS}
  EXPORT ZOTComDrvMQssTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

file(GLOB ZOT_PUBLIC_PLATFORM_HEADERS ${PROJECT_SOURCE_DIR}/platform/*.h)
install(FILES ${ZOT_PUBLIC_PLATFORM_HEADERS} DESTINATION ${ZOT_INSTALL_INCLUDEDIR}/platform)
# The connection class and the two small headers its members need (the piece size and the
# spare piece buffers it keeps).
install(FILES
  ${PROJECT_SOURCE_DIR}/driver/ZOTComMQConnexion.h
  ${PROJECT_SOURCE_DIR}/driver/ZOTComDrvMQssExport.h
  ${PROJECT_SOURCE_DIR}/driver/handles.h
  ${PROJECT_SOURCE_DIR}/driver/piece_buffers.h
  DESTINATION ${ZOT_INSTALL_INCLUDEDIR}/driver)
install(FILES ${PROJECT_SOURCE_DIR}/thrmsg/ZOTCommThrMessage.h
  DESTINATION ${ZOT_INSTALL_INCLUDEDIR}/thrmsg)

install(EXPORT ZOTComDrvMQssTargets
  NAMESPACE ZOTComDrvMQss::
  DESTINATION ${ZOT_INSTALL_CMAKEDIR})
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
  DESTINATION ${ZOT_INSTALL_CMAKEDIR})

foreach(pc zotcom-framework zotcom-mqi)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/pkgconfig/${pc}.pc.in
    ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc DESTINATION ${ZOT_INSTALL_PKGCONFIGDIR})
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# zotcom's man page, where help2man made one (tools/zotcom/CMakeLists.txt).
if(TARGET zotcom_man)
  install(FILES ${PROJECT_BINARY_DIR}/share/man/man1/zotcom.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The Debian package: everything above under /usr. Its dependencies are what dpkg-shlibdeps
# finds the binaries need (the libraries of this package itself are found in the build tree).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zotcomdrvmqss)
set(CPACK_PACKAGE_VENDOR "ZOTComDrvMQss developers")
set(CPACK_PACKAGE_CONTACT "ZOTComDrvMQss developers <zotcomdrvmqss@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "ZOTComDrvMQss communication driver over MQ queues, with its queue manager and framework")
set(CPACK_PACKAGE_DESCRIPTION
  "The driver module libZOTComDrvMQss.so, the MQI library libmqm.so (in-process, SQLite and \
PostgreSQL stores), the four host framework libraries, the command-line host zotcom, the \
headers, a CMake package and pkg-config files.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_STRIP_FILES ON)
include(CPack)
