# Third-party libraries, all from Debian packages. Natively they are found as usual;
# the Windows build reaches the header-only ones through a folder of symlinks (never
# through /usr/include, whose other headers are the Linux system's) and compiles
# SQLite and GoogleTest from source.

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

if(WIN32)
  add_compile_options("SHELL:$<$<COMPILE_LANGUAGE:CXX>:-include ${CMAKE_SOURCE_DIR}/cmake/mingw-stop-token.h>")

  if(NOT EXISTS "${QUORVEL_SQLITE_DIR}/sqlite3.c")
    message(FATAL_ERROR "SQLite amalgamation missing in ${QUORVEL_SQLITE_DIR}: run scripts/deps")
  endif()
  add_library(quorvel_sqlite STATIC "${QUORVEL_SQLITE_DIR}/sqlite3.c")
  target_include_directories(quorvel_sqlite SYSTEM PUBLIC "${QUORVEL_SQLITE_DIR}")
  target_compile_definitions(quorvel_sqlite PRIVATE SQLITE_THREADSAFE=1 SQLITE_DQS=0
                             SQLITE_OMIT_LOAD_EXTENSION SQLITE_DEFAULT_FOREIGN_KEYS=1)
  target_compile_options(quorvel_sqlite PRIVATE -w)

  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)

  # Everything links statically: the executables need no DLL beside the system's.
  add_link_options(-static -static-libgcc -static-libstdc++ $<$<CONFIG:Release>:-s>)
else()
  find_package(SQLite3 REQUIRED)
  add_library(quorvel_sqlite INTERFACE)
  target_link_libraries(quorvel_sqlite INTERFACE SQLite::SQLite3)
  find_package(GTest REQUIRED)
  find_package(Threads REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
  # Headers only for the agent, which opens libssl at run time; the tests' TLS server links it.
  find_package(OpenSSL 3 REQUIRED)
  # The Linux desktop: X11 windows and idle time, and the session and system buses.
  pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-ewmh xcb-screensaver)
  pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
endif()
