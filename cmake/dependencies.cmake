# Third-party libraries, all from Debian packages. Natively they are found as usual;
# the Windows build reaches the header-only ones through a folder of symlinks (never
# through /usr/include, whose other headers are the Linux system's) and compiles
# GoogleTest from source. SQLite is compiled from its amalgamation everywhere.

set(QUORVEL_THIRD_PARTY_INCLUDE "${CMAKE_BINARY_DIR}/third-party-include")
file(MAKE_DIRECTORY "${QUORVEL_THIRD_PARTY_INCLUDE}")
foreach(dir boost nlohmann)
  if(NOT EXISTS "${QUORVEL_THIRD_PARTY_INCLUDE}/${dir}")
    file(CREATE_LINK "/usr/include/${dir}" "${QUORVEL_THIRD_PARTY_INCLUDE}/${dir}" SYMBOLIC)
  endif()
endforeach()

add_library(quorvel_headers INTERFACE)
target_include_directories(quorvel_headers SYSTEM INTERFACE "${QUORVEL_THIRD_PARTY_INCLUDE}")
target_compile_definitions(quorvel_headers INTERFACE BOOST_ALL_NO_LIB)

# SQLite is compiled in on every target, with the same options, so both write the same
# files; natively it also spares the agent mapping and relocating the whole shared library.
# The recovery extension beside it reads what is left of a damaged agent.db.
foreach(file sqlite3.c sqlite3recover.c dbdata.c)
  if(NOT EXISTS "${QUORVEL_SQLITE_DIR}/${file}")
    message(FATAL_ERROR "${file} missing in ${QUORVEL_SQLITE_DIR}: run scripts/deps")
  endif()
endforeach()
add_library(quorvel_sqlite STATIC "${QUORVEL_SQLITE_DIR}/sqlite3.c"
            "${QUORVEL_SQLITE_DIR}/sqlite3recover.c" "${QUORVEL_SQLITE_DIR}/dbdata.c")
target_include_directories(quorvel_sqlite SYSTEM PUBLIC "${QUORVEL_SQLITE_DIR}")
# SQLITE_CORE: the extension's files are linked in, not loaded. It reads pages through
# sqlite_dbpage.
target_compile_definitions(quorvel_sqlite PRIVATE SQLITE_THREADSAFE=1 SQLITE_DQS=0
                           SQLITE_OMIT_LOAD_EXTENSION SQLITE_DEFAULT_FOREIGN_KEYS=1
                           SQLITE_CORE SQLITE_ENABLE_DBPAGE_VTAB)
# Deleted rows (events once uploaded, their window titles, a replaced sign-in) are
# overwritten, not left readable in free pages.
target_compile_definitions(quorvel_sqlite PRIVATE SQLITE_SECURE_DELETE)
if(WIN32)
  # The extension's entry point is marked for a DLL's export table; compiled into a program,
  # nothing is exported.
  set_source_files_properties("${QUORVEL_SQLITE_DIR}/dbdata.c" PROPERTIES COMPILE_OPTIONS
                              "-include;${CMAKE_SOURCE_DIR}/cmake/no-dllexport.h")
endif()
# Optimised for size in every build: the agent's few small queries never notice.
target_compile_options(quorvel_sqlite PRIVATE -w -Os -ffunction-sections -fdata-sections)
if(NOT WIN32)
  # What the configure script would find on glibc; without HAVE_USLEEP a busy wait
  # sleeps in whole seconds.
  target_compile_definitions(quorvel_sqlite PRIVATE HAVE_USLEEP=1 HAVE_FDATASYNC=1
                             HAVE_LOCALTIME_R=1 HAVE_GMTIME_R=1 HAVE_ISNAN=1)
  # Like the system library it replaces: the sanitizers check our code, not SQLite's.
  target_compile_options(quorvel_sqlite PRIVATE
                         $<$<OR:$<BOOL:${QUORVEL_SANITIZE}>,$<BOOL:${QUORVEL_TSAN}>>:-fno-sanitize=all>)
  find_package(Threads REQUIRED)
  target_link_libraries(quorvel_sqlite PUBLIC Threads::Threads m)
endif()

if(WIN32)
  add_compile_options("SHELL:$<$<COMPILE_LANGUAGE:CXX>:-include ${CMAKE_SOURCE_DIR}/cmake/mingw-stop-token.h>")

  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)

  # Everything links statically: the executables need no DLL beside the system's.
  add_link_options(-static -static-libgcc -static-libstdc++ $<$<CONFIG:Release>:-s>)
else()
  find_package(GTest REQUIRED)
  find_package(Threads REQUIRED)
  find_package(PkgConfig REQUIRED)
  # Shared, so the system's security updates of the cryptography reach the agent.
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
  # The backend client's TLS; shared, for the same reason.
  find_package(OpenSSL 3 REQUIRED)
  # The Linux desktop: X11 windows and idle time, and the session and system buses.
  pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-ewmh xcb-screensaver)
  pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

  # Wayland compositors of the wlroots family: the client library, and the bindings of the
  # protocols that tell of toplevels and idle time, made at build time.
  pkg_check_modules(WAYLAND REQUIRED IMPORTED_TARGET wayland-client)
  pkg_check_modules(WAYLAND_TOOLS REQUIRED wayland-scanner wayland-protocols)
  pkg_get_variable(wayland_scanner wayland-scanner wayland_scanner)
  pkg_get_variable(wayland_protocols_dir wayland-protocols pkgdatadir)
  set(protocols "${wayland_protocols_dir}/staging/ext-idle-notify/ext-idle-notify-v1.xml")
  foreach(file wlr-foreign-toplevel-management-unstable-v1.xml idle.xml)
    if(NOT EXISTS "${QUORVEL_WLR_PROTOCOLS_DIR}/${file}")
      message(FATAL_ERROR "${file} missing in ${QUORVEL_WLR_PROTOCOLS_DIR}: run scripts/deps")
    endif()
    list(APPEND protocols "${QUORVEL_WLR_PROTOCOLS_DIR}/${file}")
  endforeach()
  set(generated "${CMAKE_BINARY_DIR}/generated/wayland")
  file(MAKE_DIRECTORY "${generated}")
  set(protocol_sources)
  foreach(xml ${protocols})
    get_filename_component(protocol "${xml}" NAME_WE)
    add_custom_command(
      OUTPUT "${generated}/${protocol}-client-protocol.h" "${generated}/${protocol}-protocol.c"
      COMMAND "${wayland_scanner}" client-header "${xml}" "${generated}/${protocol}-client-protocol.h"
      COMMAND "${wayland_scanner}" private-code "${xml}" "${generated}/${protocol}-protocol.c"
      DEPENDS "${xml}" VERBATIM)
    list(APPEND protocol_sources "${generated}/${protocol}-client-protocol.h"
         "${generated}/${protocol}-protocol.c")
  endforeach()
  add_library(quorvel_wayland_protocols STATIC ${protocol_sources})
  target_include_directories(quorvel_wayland_protocols SYSTEM PUBLIC "${generated}")
  target_link_libraries(quorvel_wayland_protocols PUBLIC PkgConfig::WAYLAND)
endif()
