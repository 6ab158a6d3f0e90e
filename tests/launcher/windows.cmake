# The Windows tray's icon and notification records, its drawn mark, and the dashboard window.
add_executable(tray_windows_tests tray_windows_test.cpp tray_image_test.cpp window_windows_test.cpp)
target_link_libraries(tray_windows_tests PRIVATE tollvane_launcher GTest::gtest_main)
gtest_discover_tests(tray_windows_tests DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST)

# The Windows executable under Wine (the emulator), started as a user starts it: in tray mode on
# the X display scripts/windows/test provides, and in browser-only mode without one.
if(CMAKE_CROSSCOMPILING_EMULATOR AND TARGET fake_provider)
  foreach(mode tray browser-only)
    add_test(NAME launcher.windows_${mode}
      COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/windows_app_e2e.sh ${mode} ${CMAKE_CROSSCOMPILING_EMULATOR}
        $<TARGET_FILE:tollvane> $<TARGET_FILE:fake_provider> ${PROJECT_SOURCE_DIR}/src/dashboard/web)
    set_tests_properties(launcher.windows_${mode} PROPERTIES TIMEOUT 180)
  endforeach()
endif()
