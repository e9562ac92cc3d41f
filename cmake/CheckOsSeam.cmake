cmake_minimum_required(VERSION 3.25)
# The one OS seam: calls of the kinds the platform library owns are made in
# libvlplatform.so only. Lists the undefined symbols of every shipped object (see
# vl_add_seam_test) with `nm -u` and fails naming each call below that one of them makes.
# CHECKS names a file of object paths, one a line; NM is the nm to run.

# What only the platform calls, by kind: "kind|globs" (over C symbol names without their
# version suffix).
# A module may still work on a descriptor it opened itself (read, write, fstat, fchmod,
# fchown, ftruncate, poll); what goes by name or reaches another process goes through the
# platform, with its link, owner and credential checks.
set(kinds
  # Sockets: vlplatform/datagram.h, vlplatform/rpc.h.
  "sockets|socket socketpair bind connect listen accept accept4 send sendto sendmsg sendmmsg recv recvfrom recvmsg recvmmsg setsockopt getsockopt getpeername getsockname shutdown"
  # File locks: vl::fs::FileLock, the named objects.
  "file locks|flock lockf"
  # Module loading: vlplatform/module.h.
  "module loading|dlopen dlmopen dlsym dlvsym dlclose"
  # Processes and identity changes: vlplatform/process.h.
  "processes|fork vfork _Fork clone clone3 exec* fexecve posix_spawn* system popen wait waitpid waitid wait3 wait4 kill setsid setuid seteuid setresuid setgid setegid setresgid setgroups initgroups"
  # Change notification: the registry, named events.
  "change notification|inotify_* fanotify_*"
  # Accounts: vlplatform/identity.h.
  "accounts|getpw* getgr* getspnam*"
  # Sessions, devices and logons: vlplatform/session.h, devices.h, token.h (logind, udev, PAM).
  "sessions, devices, logons|sd_* udev_* pam_*"
  # Memory maps and shared memory.
  "memory maps|mmap mmap64 munmap mremap shm_open shm_unlink memfd_create"
  # Files changed by name: vlplatform/fileio.h, paths.h.
  "files by name|chmod lchmod fchmodat chown lchown fchownat unlink unlinkat rename renameat renameat2 link linkat mkdir mkdirat rmdir"
)

# Exempt by file name (globs): the stand-ins under standins/ stand for outside libraries
# and programs and call the system as those do. Test programs (vl_add_test) and test
# helpers (deliverables with a source in a tests/ folder) are never shipped, so they are
# not in CHECKS; the names below keep any of them out should one be listed.
set(exempt
  # standins/
  libvlfeatlib.so libvlfeatx.so libvlmatchx.so libvlidentx.so libvljpeg2k.so libvlpolicysettings.so
  libvloutside.so libvloutsidefake.so libvlreaderdrv5000.so* libvlreaderdrv7k.so* vlsimreader fpsynth
  vlmatchx-calibrate
  # test programs and test helpers
  test_* vltest_* libvltest* *_peer *_peer_*
)

# Globs (* and ?) as one regular expression over a whole name.
function(glob_regex globs out)
  set(alts "")
  foreach(glob ${globs})
    string(REGEX REPLACE "([][.+^$()|\\\\])" "\\\\\\1" re "${glob}")
    string(REPLACE "*" ".*" re "${re}")
    string(REPLACE "?" "." re "${re}")
    list(APPEND alts "${re}")
  endforeach()
  list(JOIN alts "|" re)
  set(${out} "^(${re})$" PARENT_SCOPE)
endfunction()

set(kind_names "")
set(kind_res "")
foreach(k ${kinds})
  string(REGEX MATCH "^([^|]*)\\|(.*)$" _ "${k}")
  list(APPEND kind_names "${CMAKE_MATCH_1}")
  string(REPLACE " " ";" globs "${CMAKE_MATCH_2}")
  glob_regex("${globs}" re)
  list(APPEND kind_res "${re}")
endforeach()
list(LENGTH kind_names nkinds)
math(EXPR last_kind "${nkinds} - 1")
glob_regex("${exempt}" exempt_re)

file(STRINGS ${CHECKS} objects)
set(problems "")
set(count 0)
foreach(object ${objects})
  get_filename_component(name ${object} NAME)
  if(name MATCHES "${exempt_re}")
    continue()
  endif()
  math(EXPR count "${count} + 1")
  execute_process(COMMAND ${NM} -u -P ${object} OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} -u ${object}: ${err}")
  endif()
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  foreach(l ${lines})
    # "<name>[@version] U ...": C names only; mangled C++ names are no OS calls.
    if(NOT l MATCHES "^([A-Za-z_][A-Za-z0-9_]*)(@[^ ]*)? ")
      continue()
    endif()
    set(sym "${CMAKE_MATCH_1}")
    if(sym MATCHES "^_Z")
      continue()
    endif()
    foreach(i RANGE ${last_kind})
      list(GET kind_res ${i} re)
      if(sym MATCHES "${re}")
        list(GET kind_names ${i} kind)
        string(APPEND problems "${object}: calls ${sym} (${kind}), which only libvlplatform.so may call\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(NOT problems STREQUAL "")
  message(FATAL_ERROR "OS calls outside the platform library:\n${problems}")
endif()
message(STATUS "${count} shipped objects make no OS call the platform owns")
