# tollvane_test_store: the temporary-store fixture (tests/support/store_fixture.hpp).
add_library(tollvane_test_store STATIC ${CMAKE_CURRENT_LIST_DIR}/store_fixture.cpp)
target_include_directories(tollvane_test_store PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tollvane_test_store PUBLIC tollvane_store GTest::gtest)
