# rtpproc's raw and test engines.
add_library(raw_test_engines STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/RawEngine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/TestEngine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/TestSignal.cpp)
target_include_directories(raw_test_engines PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include/raw_test_engines)
target_link_libraries(raw_test_engines PUBLIC engine)

add_project_test(engine_test_signal_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/TestEngineSignalTest.cpp
  LIBS raw_test_engines)

# Real library instances; Run on the test thread while other threads set the quit flag.
add_project_test(engine_raw_test_engines_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/RawEngineTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/TestEngineTest.cpp
  LIBS raw_test_engines
  LABELS unit tsan)
