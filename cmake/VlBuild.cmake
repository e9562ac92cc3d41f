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
  # g++ 12 at -O3 reports std::string concatenations as overlapping copies (a known false
  # -Wrestrict); the warning stays, as a warning, in that build only.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(vl_options INTERFACE $<$<CONFIG:Release>:-Wno-error=restrict>)
  endif()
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
  # -O1 with debug lines: reports carry file and line. The tests' own code (VL_TEST_CODE,
  # below) keeps its -O0 and gets AddressSanitizer only: the code under test is checked for
  # undefined behaviour, the test framework's templates around it are not (UBSan's checks
  # made up a third of every test object's compile time).
  set(test_code $<BOOL:$<TARGET_PROPERTY:VL_TEST_CODE>>)
  target_compile_options(vl_options INTERFACE $<IF:${test_code},-O0,-O1> ${VL_DEBUG_FLAG} -fno-omit-frame-pointer
                                              $<IF:${test_code},-fsanitize=address,-fsanitize=address$<COMMA>undefined>
                                              $<$<NOT:${test_code}>:-fno-sanitize-recover=undefined>)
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
  # Installed, unless it is a test helper: one of its sources lies in a tests/ folder
  # (the sources of an object library count as its own).
  set(test_helper OFF)
  set(all_sources)
  foreach(src ${ARGN})
    if(src MATCHES "^\\$<TARGET_OBJECTS:(.+)>$")
      get_target_property(objsrc ${CMAKE_MATCH_1} SOURCES)
      list(APPEND all_sources ${objsrc})
    else()
      list(APPEND all_sources ${src})
    endif()
  endforeach()
  foreach(src ${all_sources})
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
    foreach(src ${all_sources})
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
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME exports COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/check_exports.py ${checks} ${CMAKE_NM})
  set_tests_properties(exports PROPERTIES TIMEOUT 60)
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
  set_tests_properties(os_seam PROPERTIES TIMEOUT 60)
endfunction()

# vl_add_test(name sources... [LIBS libs...] [UMOCKDEV] [TIMEOUT seconds])
# One GoogleTest executable registered with CTest, linked with the shared test support
# (vl_testsupport: private root, peer processes, hex and file helpers). UMOCKDEV: linked
# with libumockdev and run under umockdev-wrapper, so a test bed it builds is what
# libudev sees (in the sanitizer build ASAN_OPTIONS gains verify_asan_link_order=0, which
# the preloaded wrapper library needs).
#
# Every test reuses one precompiled header of the test framework and the standard headers
# most tests include: parsing them took seconds of every test's compile.
set(VL_TEST_PCH_HEADERS <vltest/buildpath.h> <gtest/gtest.h> <algorithm> <atomic> <chrono> <condition_variable> <cstdio> <cstdlib>
    <cstring> <filesystem> <fstream> <functional> <map> <memory> <mutex> <set> <sstream> <string> <thread>
    <vector> <fcntl.h> <sys/stat.h> <sys/wait.h> <unistd.h>)
option(VL_PCH "Precompiled headers for the tests" ON)
# A header is only used with the macros it was built with: tests that see POCO's
# definitions (_FILE_OFFSET_BITS, _REENTRANT, ...) reuse a second one built with them, and
# those that see libfprint's compile without (vl_finish_tests).
function(vl_test_pch_donor name)
  if(TARGET ${name})
    return()
  endif()
  add_executable(${name} ${VL_CMAKE_DIR}/test_pch.cpp)
  set_target_properties(${name} PROPERTIES VL_TEST_CODE ON)
  target_compile_options(${name} PRIVATE ${VL_TEST_OPT})
  target_link_libraries(${name} PRIVATE vl_options GTest::gtest ${ARGN})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/core/testsupport/include)
  target_precompile_headers(${name} PRIVATE ${VL_TEST_PCH_HEADERS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endfunction()

# vl_link_closure(out_var targets...): the targets and everything they reach through their
# links and the object libraries among their sources.
function(vl_link_closure out_var)
  set(todo ${ARGN})
  set(seen)
  while(todo)
    list(POP_FRONT todo t)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.+)>$" "\\1" t "${t}")
    if(t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    if(NOT TARGET ${t})
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    get_target_property(imported ${t} IMPORTED)
    set(props INTERFACE_LINK_LIBRARIES)
    if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT imported)
      list(APPEND props LINK_LIBRARIES SOURCES)
    endif()
    foreach(p ${props})
      get_target_property(items ${t} ${p})
      foreach(i ${items})
        if(p STREQUAL "SOURCES")
          if(i MATCHES "^\\$<TARGET_OBJECTS:([^>]+)>$")
            list(APPEND todo ${CMAKE_MATCH_1})
          endif()
        elseif(i)
          list(APPEND todo ${i})
        endif()
      endforeach()
    endforeach()
  endwhile()
  set(${out_var} ${seen} PARENT_SCOPE)
endfunction()

# vl_links_match(target regex out_var): whether the target reaches a library whose name
# matches through its links.
function(vl_links_match target regex out_var)
  vl_link_closure(reach ${target})
  set(found OFF)
  foreach(t ${reach})
    if(t MATCHES "${regex}")
      set(found ON)
      break()
    endif()
  endforeach()
  set(${out_var} ${found} PARENT_SCOPE)
endfunction()

# The tests' own code is compiled without optimisation in every build (the code under
# test keeps its build type's level): a test program is mostly test-framework templates,
# which the optimiser spends most of the compile on (twice as long under the sanitizers)
# for nothing the tests measure; the work a test waits for runs in the code under test.
# Targets marked VL_TEST_CODE get it: the tests and their precompiled-header donors.
set(VL_TEST_OPT -O0)

# vl_all_targets(out_var): every target defined in the source tree.
function(vl_all_targets out_var)
  set(dirs ${CMAKE_SOURCE_DIR})
  set(targets)
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(sub DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${sub})
    get_property(t DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND targets ${t})
  endwhile()
  set(${out_var} ${targets} PARENT_SCOPE)
endfunction()

# vl_bench_reach(out_var): the targets the benchmarks link or run, and what those link.
function(vl_bench_reach out_var)
  set(roots)
  get_property(bench DIRECTORY ${CMAKE_SOURCE_DIR}/bench PROPERTY BUILDSYSTEM_TARGETS)
  foreach(b ${bench})
    foreach(p LINK_LIBRARIES MANUALLY_ADDED_DEPENDENCIES)
      get_target_property(l ${b} ${p})
      if(l)
        list(APPEND roots ${l})
      endif()
    endforeach()
  endforeach()
  vl_link_closure(reach ${roots})
  set(${out_var} ${reach} PARENT_SCOPE)
endfunction()

# vl_finish_tests(): after every target is defined. The tests and the helpers built only
# from test folders (peers, test modules, fixtures) are test code; the helpers the
# benchmarks measure through keep their build type's level.
function(vl_finish_tests)
  get_property(tests GLOBAL PROPERTY VL_TEST_TARGETS)
  set(bench)
  if(VL_BUILD_BENCH)
    vl_bench_reach(bench)
  endif()
  vl_all_targets(all)
  set(helpers)
  foreach(t ${all})
    get_target_property(type ${t} TYPE)
    if(t IN_LIST tests OR t IN_LIST bench OR type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(sources ${t} SOURCES)
    set(inTests ON)
    foreach(src ${sources})
      if(src MATCHES "^\\$<")
        continue()
      endif()
      get_filename_component(src ${src} ABSOLUTE BASE_DIR ${dir})
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
      if(NOT rel MATCHES "(^|/)tests/")
        set(inTests OFF)
        break()
      endif()
    endforeach()
    if(inTests AND sources)
      list(APPEND helpers ${t})
    endif()
  endforeach()
  foreach(t ${tests} ${helpers})
    set_target_properties(${t} PROPERTIES VL_TEST_CODE ON)
    target_compile_options(${t} PRIVATE ${VL_TEST_OPT})
  endforeach()
  if(NOT VL_PCH)
    return()
  endif()
  foreach(t ${tests})
    # libfprint's flags (-pthread) fit neither header: those few compile without one.
    vl_links_match(${t} "^PkgConfig::FPRINT$" fprint)
    if(fprint)
      continue()
    endif()
    vl_links_match(${t} "^Qt6::" qt)
    vl_links_match(${t} "^Poco::" poco)
    if(qt)
      # Qt's code is position-independent (-fPIC): a header built for it.
      find_package(Qt6 REQUIRED COMPONENTS Core)
      vl_test_pch_donor(vl_test_pch_qt Qt6::Core)
      target_precompile_headers(${t} REUSE_FROM vl_test_pch_qt)
    elseif(poco)
      find_package(Poco REQUIRED COMPONENTS Foundation)
      vl_test_pch_donor(vl_test_pch_poco Poco::Foundation)
      target_precompile_headers(${t} REUSE_FROM vl_test_pch_poco)
    else()
      vl_test_pch_donor(vl_test_pch)
      target_precompile_headers(${t} REUSE_FROM vl_test_pch)
    endif()
  endforeach()
endfunction()

# TIMEOUT: the test's time-out in seconds in the normal build (default 120); sanitizer and
# thread-sanitizer builds allow three times as much. It is also the test's CTest COST, so
# that a run without earlier timings starts the long tests first.
if(SANITIZE OR TSAN)
  set(VL_TIMEOUT_FACTOR 3)
else()
  set(VL_TIMEOUT_FACTOR 1)
endif()
function(vl_test_timeout test seconds)
  math(EXPR t "${seconds} * ${VL_TIMEOUT_FACTOR}")
  set_tests_properties(${test} PROPERTIES TIMEOUT ${t} COST ${seconds})
endfunction()

# What tests make only to work with is made once for every test program of the build, and
# of any other build pointed at the same folder (scripts/test.sh shares the normal build's):
# generated fingerprint images (prints/) and the RSA keys of their hosts' containers (keys/).
set(VL_TEST_CACHE_DIR ${CMAKE_BINARY_DIR}/test-cache CACHE PATH "Where the tests keep generated prints and keys")

function(vl_add_test name)
  cmake_parse_arguments(T "UMOCKDEV" "TIMEOUT" "LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  # Its precompiled header is chosen once all its links are known (vl_finish_tests).
  set_property(GLOBAL APPEND PROPERTY VL_TEST_TARGETS ${name})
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
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "VL_BUILD_DIR=${CMAKE_BINARY_DIR};VL_MODULE_DIR=${CMAKE_BINARY_DIR}/lib;VL_BIN_DIR=${CMAKE_BINARY_DIR}/bin;FPSYNTH_CACHE_DIR=${VL_TEST_CACHE_DIR}/prints;VL_TEST_KEY_POOL=${VL_TEST_CACHE_DIR}/keys")
  vl_test_timeout(${name} ${T_TIMEOUT})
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

# vl_relocate_test_paths(): after every target is defined. Tests and their helpers get the
# paths of programs, modules and files as compile definitions; an absolute path there would
# make every such object differ between checkouts, and a compiler cache could not serve a
# clone at another path. Each definition whose value is a build-tree path ("$<TARGET_FILE:x>",
# "$<TARGET_FILE_DIR:x>", "${CMAKE_BINARY_DIR}/...") or a source-tree path becomes
# VL_BUILD_PATH("relative") or VL_SOURCE_PATH("relative") of vltest/buildpath.h, resolved
# when the program runs. Installed deliverables are left alone.
# vl_relocate_definitions(defs out_var changed_var): the rewrite of one definition list.
function(vl_relocate_definitions defs out_var changed_var)
  set(b "${CMAKE_BINARY_DIR}")
  set(s "${CMAKE_SOURCE_DIR}")
  set(out)
  set(changed OFF)
  foreach(d IN LISTS defs)
    if(d MATCHES "^([A-Za-z0-9_]+)=\"\\$<(TARGET_FILE|TARGET_FILE_DIR):([^>]+)>\"$")
      set(d "${CMAKE_MATCH_1}=VL_BUILD_PATH(\"$<PATH:RELATIVE_PATH,$<${CMAKE_MATCH_2}:${CMAKE_MATCH_3}>,${b}>\")")
      set(changed ON)
    elseif(d MATCHES "^([A-Za-z0-9_]+)=\"(/[^\"$<>]*)\"$")
      set(name ${CMAKE_MATCH_1})
      set(value ${CMAKE_MATCH_2})
      cmake_path(IS_PREFIX b "${value}" NORMALIZE in_build)
      cmake_path(IS_PREFIX s "${value}" NORMALIZE in_source)
      if(in_build)
        file(RELATIVE_PATH rel ${b} ${value})
        set(d "${name}=VL_BUILD_PATH(\"${rel}\")")
        set(changed ON)
      elseif(in_source)
        file(RELATIVE_PATH rel ${s} ${value})
        set(d "${name}=VL_SOURCE_PATH(\"${rel}\")")
        set(changed ON)
      endif()
    endif()
    list(APPEND out "${d}")
  endforeach()
  set(${out_var} "${out}" PARENT_SCOPE)
  set(${changed_var} ${changed} PARENT_SCOPE)
endfunction()

function(vl_relocate_test_paths)
  get_property(deliverables GLOBAL PROPERTY VL_DELIVERABLES)
  vl_all_targets(targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY" OR t IN_LIST deliverables OR t STREQUAL "vlplatform")
      continue()
    endif()
    foreach(prop COMPILE_DEFINITIONS INTERFACE_COMPILE_DEFINITIONS)
      get_target_property(defs ${t} ${prop})
      if(NOT defs)
        continue()
      endif()
      vl_relocate_definitions("${defs}" out changed)
      if(NOT changed)
        continue()
      endif()
      set_target_properties(${t} PROPERTIES ${prop} "${out}")
      if(prop STREQUAL "INTERFACE_COMPILE_DEFINITIONS")
        # Its users are tests, whose precompiled header has the macros.
        target_include_directories(${t} INTERFACE ${CMAKE_SOURCE_DIR}/core/testsupport/include)
        continue()
      endif()
      target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR}/core/testsupport/include)
      get_target_property(pch ${t} PRECOMPILE_HEADERS_REUSE_FROM)
      if(NOT pch)
        target_compile_options(${t} PRIVATE -include vltest/buildpath.h)
      endif()
    endforeach()
  endforeach()
endfunction()
