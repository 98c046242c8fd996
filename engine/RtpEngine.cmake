# The RTP engine of rtpproc: configuration, the two sessions, the receive loop and the packet
# handling.
add_library(rtp_engine STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/IPv4Text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/LogLimiter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/PacketClock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/RtpEngine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/RtpEngineRun.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/RtpInputSession.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/RtpPacketHandler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/RtpPacketProcessing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/RtpStreamEnd.cpp)
target_include_directories(rtp_engine PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include/rtp_engine
                           PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(rtp_engine PUBLIC engine engine_transport rtp logging lumatrek)
target_compile_options(rtp_engine PRIVATE -Wshadow)

set(RTP_ENGINE_TESTS ${CMAKE_CURRENT_LIST_DIR}/tests)
add_project_test(engine_log_limiter_test
  SOURCES ${RTP_ENGINE_TESTS}/LogLimiterTest.cpp
  LIBS rtp_engine)
add_project_test(engine_rtp_configure_test
  SOURCES ${RTP_ENGINE_TESTS}/RtpConfigureTest.cpp
  LIBS rtp_engine instance test_helpers)
# The engine runs on its own thread, the instances are built on its worker.
add_project_test(engine_rtp_packet_test
  SOURCES ${RTP_ENGINE_TESTS}/RtpPacketHandlingTest.cpp
  LIBS rtp_engine instance test_helpers
  LABELS unit tsan)
add_project_test(engine_rtp_run_test
  SOURCES ${RTP_ENGINE_TESTS}/RtpRunTest.cpp
  LIBS rtp_engine instance test_helpers
  LABELS unit tsan)
# Runs in a network namespace of its own (needs root; skips otherwise).
add_project_test(engine_rtp_netns_test
  SOURCES ${RTP_ENGINE_TESTS}/RtpNetnsTest.cpp
  LIBS rtp_engine instance test_helpers
  LABELS unit tsan)
# With GStreamer as the sender and the receiver.
add_project_test(engine_rtp_gstreamer_test
  SOURCES ${RTP_ENGINE_TESTS}/RtpGStreamerTest.cpp
  LIBS rtp_engine instance test_helpers
  LABELS e2e)
# Replaces the global allocation functions to count them.
add_project_test(engine_rtp_packet_allocation_test
  SOURCES ${RTP_ENGINE_TESTS}/RtpPacketAllocationTest.cpp
  LIBS rtp_engine instance counting_allocator test_helpers)
# Over an in-memory network instead of sockets: the test decides what arrives and when.
# Replaces the global allocation functions to count what the engine's thread allocates.
find_package(nlohmann_json REQUIRED)
add_project_test(engine_rtp_fake_network_test
  SOURCES ${RTP_ENGINE_TESTS}/RtpFakeNetworkTest.cpp ${RTP_ENGINE_TESTS}/RtpStreamEdgesTest.cpp
          ${RTP_ENGINE_TESTS}/RtpArrivalTimingTest.cpp
  LIBS rtp_engine instance counting_allocator test_helpers nlohmann_json::nlohmann_json
  LABELS unit tsan)
