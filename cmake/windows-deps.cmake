# Libraries of the Windows build. Boost (Asio, Beast) and nlohmann are header-only and come from the
# Debian headers, through a folder that holds only links to them, so no other Linux header can be
# picked up by the cross-compiler. libcurl (Schannel), SQLite, simdjson and GoogleTest were built
# from the Debian sources into TOLLVANE_WINDOWS_DEPS (see scripts/build-windows).
set(TOLLVANE_HEADER_LINKS ${CMAKE_BINARY_DIR}/debian-headers)
file(MAKE_DIRECTORY ${TOLLVANE_HEADER_LINKS})
foreach(dir boost nlohmann)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/setup")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${TOLLVANE_HEADER_LINKS}/${dir} SYMBOLIC)
endforeach()

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${TOLLVANE_HEADER_LINKS})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${TOLLVANE_HEADER_LINKS})

find_package(CURL REQUIRED CONFIG)
find_package(simdjson REQUIRED CONFIG)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)

# The Windows APIs the platform code calls, for every target. One Windows version for every
# translation unit, as Asio's types depend on it.
link_libraries(ws2_32 mswsock crypt32 shell32 user32 gdi32 ole32 advapi32 bcrypt)
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)

# Test discovery runs each test executable under Wine when its test is run, not at build time.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
