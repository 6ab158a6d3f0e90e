# The loopback provider stand-in: a library for C++ tests and an executable for benchmarks and
# the SDK tests, plus a short self-test.
add_library(tollvane_fake_provider STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_provider.cpp)
target_include_directories(tollvane_fake_provider PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tollvane_fake_provider PUBLIC tollvane_common Boost::headers Threads::Threads)

# g++ 12 with the sanitizers reports false positives inside Asio's coroutine frames and Beast's
# parser (mismatched-new-delete, maybe-uninitialized); they are not about our code.
set(TOLLVANE_FAKE_PROVIDER_QUIET "")
if(TOLLVANE_SANITIZE)
  set(TOLLVANE_FAKE_PROVIDER_QUIET -Wno-mismatched-new-delete -Wno-maybe-uninitialized)
endif()
target_compile_options(tollvane_fake_provider PRIVATE ${TOLLVANE_FAKE_PROVIDER_QUIET})

add_executable(fake_provider ${CMAKE_CURRENT_LIST_DIR}/fake_provider_main.cpp)
target_link_libraries(fake_provider PRIVATE tollvane_fake_provider)

add_executable(fake_provider_test ${CMAKE_CURRENT_LIST_DIR}/fake_provider_test.cpp)
target_compile_options(fake_provider_test PRIVATE ${TOLLVANE_FAKE_PROVIDER_QUIET})
target_link_libraries(fake_provider_test PRIVATE tollvane_fake_provider GTest::gtest_main)
gtest_discover_tests(fake_provider_test DISCOVERY_TIMEOUT 60)
