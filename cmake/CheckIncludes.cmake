# The include rules of the layout, checked over the tree at ROOT (cmake -DROOT=<dir> -P this):
# - the module ZOTComDrvMQss (driver/ and thrmsg/) includes only platform/ headers and its own,
#   as it would build on a production host against the real platform's headers;
# - a host tool (tools/) uses the queue manager only through its admin interface, qmgr/admin.h,
#   and of the module only what is installed for hosts (its entry point, its export macro and
#   the thread message), as a host built against an installed package would;
# - the queue manager's own code never includes its testing interface, qmgr/testing.h, but where
#   that interface is implemented (qmgr/testing.cpp).
# System headers (<...>) outside the project's folders are always allowed. Every breach is
# listed as file:line: include; any breach fails.
cmake_minimum_required(VERSION 3.25)

if(NOT ROOT)
  message(FATAL_ERROR "CheckIncludes: give -DROOT=<source tree>")
endif()

set(project_folders platform driver thrmsg qmgr framework tools tests bench)
set(breaches "")

# check(<folder> <policed regex> <allowed regex> [exempt file...]): every project header that
# files under <folder> (but the exempt ones, paths from ROOT) include and that matches
# <policed regex> must match <allowed regex>.
function(check folder policed allowed)
  set(exempt ${ARGN})
  file(GLOB_RECURSE files LIST_DIRECTORIES false "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.hpp"
       "${ROOT}/${folder}/*.cpp" "${ROOT}/${folder}/*.cc" "${ROOT}/${folder}/*.c")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include")
    file(RELATIVE_PATH rel "${ROOT}" "${file}")
    if(rel IN_LIST exempt)
      continue()
    endif()
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">]")
        continue()
      endif()
      set(header "${CMAKE_MATCH_1}")
      string(REGEX MATCH "^[^/]+" top "${header}")
      # A header named without a folder, or a system header: not one of the project's folders.
      if(NOT header MATCHES "/" OR NOT top IN_LIST project_folders)
        continue()
      endif()
      if(header MATCHES "${policed}" AND NOT header MATCHES "${allowed}")
        list(APPEND breaches "${rel}: ${header}")
      endif()
    endforeach()
  endforeach()
  set(breaches "${breaches}" PARENT_SCOPE)
endfunction()

check(driver "." "^(platform|driver|thrmsg)/")
check(thrmsg "." "^(platform|driver|thrmsg)/")
check(tools "^qmgr/" "^qmgr/admin\\.h$")
check(tools "^(driver|thrmsg)/" "^(driver/ZOTComDrvMQss(Entry|Export)|thrmsg/ZOTCommThrMessage)\\.h$")
check(qmgr "^qmgr/testing\\.h$" "^$" qmgr/testing.cpp)

if(breaches)
  list(JOIN breaches "\n  " text)
  message(FATAL_ERROR "includes that break the layout:\n  ${text}\n"
          "The module (driver/, thrmsg/) includes only platform/ and its own headers; a host tool "
          "includes no qmgr header but qmgr/admin.h, and of the module only its installed headers "
          "(driver/ZOTComDrvMQssEntry.h, driver/ZOTComDrvMQssExport.h, thrmsg/ZOTCommThrMessage.h); "
          "the queue manager includes qmgr/testing.h only in "
          "qmgr/testing.cpp.")
endif()
message(STATUS "includes follow the layout")
