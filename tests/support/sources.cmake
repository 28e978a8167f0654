# The sources of the test base library, in one list that the main build
# (tests/support/CMakeLists.txt) and the fuzz target's own project
# (fuzz/CMakeLists.txt) both build from.
set(MORVANE_TEST_BASE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/bytes_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/c_allocator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/checking_allocator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/decode_property.cpp
  ${CMAKE_CURRENT_LIST_DIR}/failing_allocator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stderr_capture.cpp
)
