# Shared build settings and helpers for every deliverable.
set(VL_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# The "asan" build type is the sanitizer build under another name.
if(CMAKE_BUILD_TYPE STREQUAL "asan")
  set(SANITIZE ON)
endif()

add_library(vl_options INTERFACE)
target_compile_options(vl_options INTERFACE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(VL_WERROR)
  target_compile_options(vl_options INTERFACE -Werror)
endif()
# Line tables only (-g1) are enough for stack traces and sanitizer reports and compile and
# link much faster than full debug information: on in CI, VL_LINE_TABLES=ON elsewhere.
option(VL_LINE_TABLES "Line-table debug information only (-g1)" OFF)
if(DEFINED ENV{CI} AND "$ENV{CI}" STREQUAL "true")
  set(VL_LINE_TABLES ON)
endif()
set(VL_DEBUG_FLAG -g)
if(VL_LINE_TABLES)
  set(VL_DEBUG_FLAG -g1)
  foreach(lang C CXX)
    string(REPLACE "-g" "-g1" CMAKE_${lang}_FLAGS_RELWITHDEBINFO "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
    string(REPLACE "-g" "-g1" CMAKE_${lang}_FLAGS_DEBUG "${CMAKE_${lang}_FLAGS_DEBUG}")
  endforeach()
endif()

# lld links the same objects and version scripts several times faster than ld.bfd.
find_program(VL_LLD ld.lld)
if(VL_LLD AND NOT VL_FUZZ)
  add_link_options(-fuse-ld=lld)
endif()

if(SANITIZE)
  # -O1 with debug lines: reports carry file and line.
  target_compile_options(vl_options INTERFACE -O1 ${VL_DEBUG_FLAG} -fsanitize=address,undefined -fno-omit-frame-pointer
                                              -fno-sanitize-recover=undefined)
  target_link_options(vl_options INTERFACE -fsanitize=address,undefined)
endif()
if(TSAN)
  target_compile_options(vl_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(vl_options INTERFACE -fsanitize=thread)
endif()

# Where built modules land, so that tests and a private install find them by absolute path.
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

include(VlInstall)

# vl_add_module(name SHARED|MODULE|EXECUTABLE sources...)
# A deliverable: links the platform library and its own copy of the core library,
# with every symbol hidden unless it is exported on purpose.
function(vl_add_deliverable name kind)
  if(kind STREQUAL "EXECUTABLE")
    add_executable(${name} ${ARGN})
  else()
    add_library(${name} ${kind} ${ARGN})
    set_target_properties(${name} PROPERTIES PREFIX "lib")
  endif()
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${name} PRIVATE vlcommon vlplatform vlinterfaces vl_options)
  # Installed, unless it is a test helper: one of its sources lies in a tests/ folder.
  set(test_helper OFF)
  foreach(src ${ARGN})
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    if(rel MATCHES "(^|/)tests/")
      set(test_helper ON)
    endif()
  endforeach()
  if(NOT test_helper)
    vl_install_deliverable(${name} ${kind})
  endif()
  # A shared object outside the tests is shipped: the exports test wants a list for it.
  if(NOT kind STREQUAL "EXECUTABLE")
    set(shipped ON)
    if(CMAKE_CURRENT_SOURCE_DIR MATCHES "/tests(/|$)")
      set(shipped OFF)
    endif()
    foreach(src ${ARGN})
      if(src MATCHES "(^|/)tests/")
        set(shipped OFF)
      endif()
    endforeach()
    if(shipped)
      set_property(GLOBAL APPEND PROPERTY VL_SHIPPED_MODULES ${name})
    endif()
  endif()
endfunction()

# vl_set_exports(target LIST file | SYMBOLS names...)
# The one list of what a shared object exports, one entry a line ('#' starts a comment):
#   Name          a C symbol, or a C++ function of that name in the global namespace
#   ns::Name      a C++ function (with all its overloads), class member or variable
#   ns::*         a pattern over demangled C++ names
#   _Z...*        a pattern over mangled names (typeinfo, vtables)
#   !pattern      nothing may match it
# It feeds the target's linker version script (everything else local) and the exports
# test, which compares the object's dynamic symbols with it.
function(vl_set_exports target)
  cmake_parse_arguments(E "" "LIST" "SYMBOLS" ${ARGN})
  if(E_LIST)
    set(list ${E_LIST})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
    file(STRINGS ${list} entries)
  else()
    set(list ${CMAKE_CURRENT_BINARY_DIR}/${target}.exports)
    list(JOIN E_SYMBOLS "\n" body)
    file(GENERATE OUTPUT ${list} CONTENT "${body}\n")
    set(entries ${E_SYMBOLS})
  endif()
  set(plain "")
  set(cxx "")
  foreach(e ${entries})
    string(STRIP "${e}" e)
    if(e STREQUAL "" OR e MATCHES "^[#!]")
      continue()
    endif()
    if(e MATCHES "::" AND e MATCHES "[*?]")
      string(APPEND cxx "      ${e};\n")
    elseif(e MATCHES "::")
      # The name, and the function with its parameter list (and ABI tag). Characters a
      # version script takes no glob of (~, =, operators) match as '?'; the exports test
      # holds the object to the exact name.
      string(REGEX REPLACE "[^][*?.$_a-zA-Z0-9:!^-]" "?" glob "${e}")
      string(APPEND cxx "      ${glob};\n      ${glob}?*;\n")
    else()
      string(APPEND plain "    ${e};\n")
      if(NOT e MATCHES "^_Z|\\*")
        string(APPEND cxx "      ${e}?*;\n")  # the function with its parameter list
      endif()
    endif()
  endforeach()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.exports.map)
  file(GENERATE OUTPUT ${script}
       CONTENT "{\n  global:\n${plain}    extern \"C++\" {\n${cxx}    };\n  local:\n    *;\n};\n")
  target_link_options(${target} PRIVATE "LINKER:--version-script=${script}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
  set_property(TARGET ${target} PROPERTY VL_EXPORTS_LIST ${list})
  set_property(GLOBAL APPEND PROPERTY VL_EXPORT_TARGETS ${target})
endfunction()

# vl_add_exports_test(): after every target is defined, one test that checks each shared
# object with an exports list, and that every shipped one has a list.
function(vl_add_exports_test)
  get_property(listed GLOBAL PROPERTY VL_EXPORT_TARGETS)
  get_property(shipped GLOBAL PROPERTY VL_SHIPPED_MODULES)
  set(lines "")
  foreach(t ${listed})
    get_target_property(list ${t} VL_EXPORTS_LIST)
    string(APPEND lines "$<TARGET_FILE:${t}>|${list}\n")
  endforeach()
  foreach(t ${shipped})
    if(NOT t IN_LIST listed)
      string(APPEND lines "$<TARGET_FILE:${t}>|\n")
    endif()
  endforeach()
  set(checks ${CMAKE_BINARY_DIR}/exports-check.txt)
  file(GENERATE OUTPUT ${checks} CONTENT "${lines}")
  add_test(NAME exports COMMAND ${CMAKE_COMMAND} -DCHECKS=${checks} -DNM=${CMAKE_NM} -P
                                ${PROJECT_SOURCE_DIR}/cmake/CheckExports.cmake)
endfunction()

# vl_add_seam_test(): after every target is defined, one test that every shipped object
# (installed programs and modules, shipped shared objects) but the platform library makes
# none of the OS calls the platform owns (the list and the exemptions: CheckOsSeam.cmake).
function(vl_add_seam_test)
  get_property(installed GLOBAL PROPERTY VL_DELIVERABLES)
  get_property(shipped GLOBAL PROPERTY VL_SHIPPED_MODULES)
  set(objects ${installed} ${shipped})
  list(REMOVE_DUPLICATES objects)
  list(REMOVE_ITEM objects vlplatform)
  set(lines "")
  foreach(t ${objects})
    string(APPEND lines "$<TARGET_FILE:${t}>\n")
  endforeach()
  set(checks ${CMAKE_BINARY_DIR}/os-seam-check.txt)
  file(GENERATE OUTPUT ${checks} CONTENT "${lines}")
  add_test(NAME os_seam COMMAND ${CMAKE_COMMAND} -DCHECKS=${checks} -DNM=${CMAKE_NM} -P
                                ${PROJECT_SOURCE_DIR}/cmake/CheckOsSeam.cmake)
endfunction()

# vl_add_test(name sources... [LIBS libs...] [UMOCKDEV])
# One GoogleTest executable registered with CTest, linked with the shared test support
# (vl_testsupport: private root, peer processes, hex and file helpers). UMOCKDEV: linked
# with libumockdev and run under umockdev-wrapper, so a test bed it builds is what
# libudev sees (in the sanitizer build ASAN_OPTIONS gains verify_asan_link_order=0, which
# the preloaded wrapper library needs).
function(vl_add_test name)
  cmake_parse_arguments(T "UMOCKDEV" "" "LIBS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vl_testsupport vlcommon vlplatform vlinterfaces vl_options GTest::gtest GTest::gtest_main pthread)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(T_UMOCKDEV)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(VL_UMOCKDEV REQUIRED IMPORTED_TARGET umockdev-1.0)
    find_program(VL_UMOCKDEV_WRAPPER umockdev-wrapper REQUIRED)
    target_link_libraries(${name} PRIVATE PkgConfig::VL_UMOCKDEV)
    add_test(NAME ${name} COMMAND ${VL_UMOCKDEV_WRAPPER} $<TARGET_FILE:${name}>)
    if(SANITIZE)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT_MODIFICATION
                           "ASAN_OPTIONS=string_append::verify_asan_link_order=0")
    endif()
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "VL_BUILD_DIR=${CMAKE_BINARY_DIR};VL_MODULE_DIR=${CMAKE_BINARY_DIR}/lib;VL_BIN_DIR=${CMAKE_BINARY_DIR}/bin" TIMEOUT 300)
endfunction()

# vl_add_tests_from(dir [LIBS libs...]): every test_*.cpp in dir becomes its own test.
function(vl_add_tests_from dir)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/test_*.cpp)
  foreach(src ${tests})
    get_filename_component(base ${src} NAME_WE)
    vl_add_test(${base} ${src} LIBS ${T_LIBS})
  endforeach()
endfunction()

# vl_add_com_module(name [SOURCES] sources... [EXPORTS symbols...] [KIND SHARED|MODULE])
# A COM deliverable: a shared object that exports exactly DllGetClassObject,
# DllCanUnloadNow, DllRegisterServer, DllUnregisterServer and the listed EXPORTS.
function(vl_add_com_module name)
  cmake_parse_arguments(M "" "KIND" "SOURCES;EXPORTS" ${ARGN})
  if(NOT M_KIND)
    set(M_KIND SHARED)
  endif()
  vl_add_deliverable(${name} ${M_KIND} ${M_SOURCES} ${M_UNPARSED_ARGUMENTS})
  vl_set_exports(${name} SYMBOLS DllGetClassObject DllCanUnloadNow DllRegisterServer DllUnregisterServer ${M_EXPORTS})
endfunction()

# vl_add_standin(name [NO_INSTALL] SOURCES sources... EXPORTS symbols...)
# A stand-in for an outside library: the shared library lib<name>.so in the library
# folder, hidden visibility, exporting exactly the listed C symbols (checked by the
# exports test). NO_INSTALL: built for tests and private roots only, never installed.
function(vl_add_standin name)
  cmake_parse_arguments(S "NO_INSTALL" "" "SOURCES;EXPORTS" ${ARGN})
  if(NOT S_EXPORTS)
    message(FATAL_ERROR "vl_add_standin(${name}): EXPORTS is empty")
  endif()
  if(S_NO_INSTALL)
    add_library(${name} SHARED ${S_SOURCES} ${S_UNPARSED_ARGUMENTS})
    set_target_properties(${name} PROPERTIES PREFIX "lib" CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    target_link_libraries(${name} PRIVATE vlcommon vlplatform vlinterfaces vl_options)
  else()
    vl_add_deliverable(${name} SHARED ${S_SOURCES} ${S_UNPARSED_ARGUMENTS})
  endif()
  vl_set_exports(${name} SYMBOLS ${S_EXPORTS})
endfunction()
